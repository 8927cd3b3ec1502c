/*
 * Maps a request target to a path under the document root, strips the root to get a command name,
 * and looks that name up in one table of member functions. A match runs the command on this
 * connection; other targets become a reply naming a file of the document root. The dispatch and
 * the static name test share the same mapping and table, so they agree on what is a command. The
 * table is common to all connections, while the dialog flows belong to each one.
 */
#include "server/MyHTTPConnection.h"

#include "server/Files.h"
#include "server/Requests.h"

namespace q58::server {

std::string ConnectionServices::documentsPath(const std::string& name) const {
  return files::join(folders.documents, name);
}

std::string ConnectionServices::temporaryPath(const std::string& name) const {
  return files::join(folders.temporary, name);
}

std::optional<Reply> settledNow(std::optional<Reply> reply) {
  // Points into the local reply, which therefore has to stay in place until the work has run. An
  // empty reply gives null here and is returned as it is.
  auto* later = reply ? std::get_if<LaterReply>(&*reply) : nullptr;
  if (later == nullptr) return reply;
  // keepGoing stays true here, so the work is never asked to stop and the caller waits for its
  // end.
  std::optional<ReadyReply> ready = later->work([] { return true; });
  if (!ready) return std::nullopt;
  // ReadyReply and Reply are different variant types, so the alternative held is moved out and
  // wrapped again.
  return std::visit([](auto&& r) -> Reply { return std::move(r); }, std::move(*ready));
}

// Members are initialised in the order of their declaration, services_ first, so the flows can be
// built from it after the parameter has been moved away. The flows are shared pointers because
// each posted operation holds a copy: one still waiting on the main thread keeps its flow alive
// after the connection is gone.
MyHTTPConnection::MyHTTPConnection(std::shared_ptr<const ConnectionServices> services, std::string documentRoot)
    : services_(std::move(services)),
      documentRoot_(std::move(documentRoot)),
      snapshots_(std::make_shared<SnapshotFlow>(services_)),
      backup_(std::make_shared<BackupFlow>(services_)),
      openFile_(std::make_shared<OpenFileFlow>(services_)),
      about_(std::make_shared<AboutFlow>(services_)) {}

// Names are compared whole and case-sensitively, in this order. A heading is the first log
// line of a command that logs the pieces of its request target.
const std::vector<MyHTTPConnection::Row>& MyHTTPConnection::endpointTable() {
  // Built once, on the first call, which the language makes safe from several threads. Rows
  // without a third value have a null heading. One method may serve several rows and tell them
  // apart by heading, as cardRecordingCommand does.
  static const std::vector<Row> table{
      {"/open.html", &MyHTTPConnection::openCommand},
      {"/next.html", &MyHTTPConnection::nextCommand},
      {"/quit.html", &MyHTTPConnection::quitCommand},
      {"/conf.html", &MyHTTPConnection::confCommand},
      {"/conf_disk.html", &MyHTTPConnection::confDiskCommand},
      {"/save.html", &MyHTTPConnection::saveCommand},
      {"/shotpath.html", &MyHTTPConnection::shotPathCommand},
      {"/debug.html", &MyHTTPConnection::debugCommand, "Debug:"},
      {"/take.html", &MyHTTPConnection::takeCommand},
      {"/take2.html", &MyHTTPConnection::take2Command},
      {"/takeGroup.html", &MyHTTPConnection::takeGroupCommand},
      {"/clear.html", &MyHTTPConnection::clearCommand},
      {"/setting.html", &MyHTTPConnection::settingCommand},
      {"/copyfile.html", &MyHTTPConnection::copyFileCommand},
      {"/copyTSFile.html", &MyHTTPConnection::copyTSFileCommand},
      {"/stop_sd_player.html", &MyHTTPConnection::stopCommand},
      {"/backward_sd_player.html", &MyHTTPConnection::backwardCommand},
      {"/backtrack_sd_player.html", &MyHTTPConnection::backtrackCommand},
      {"/play_sd_player.html", &MyHTTPConnection::playCommand},
      {"/pause_sd_player.html", &MyHTTPConnection::pauseCommand},
      {"/forward_sd_player.html", &MyHTTPConnection::forwardCommand},
      {"/playrate_sd_player.html", &MyHTTPConnection::playRateCommand},
      {"/clear_select0925.html", &MyHTTPConnection::clearSelectCommand},
      {"/sd_player_GPS.html", &MyHTTPConnection::gpsCommand},
      {"/start_sd_player.html", &MyHTTPConnection::startPlayerCommand},
      {"/video_end.html", &MyHTTPConnection::videoEndCommand},
      {"/get_sd_list.html", &MyHTTPConnection::cardRecordingCommand, "插卡時開始取得列表:"},
      {"/select_sd_play_from_SDcard.html", &MyHTTPConnection::selectFromCardCommand, "Q58插卡時的選擇檔案"},
      {"/init_sd_file.html", &MyHTTPConnection::cardRecordingCommand, "插卡時的開始影片:"},
      // Beyond the 29 original commands.
      {"/position_sd_player.html", &MyHTTPConnection::positionCommand},
      {"/seek_sd_player.html", &MyHTTPConnection::seekCommand},
      {"/route.html", &MyHTTPConnection::routeCommand},
      // Beyond the page's table: the backup copy's progress, and its cancel button.
      {"/backup_progress.html", &MyHTTPConnection::backupProgressCommand},
      {"/backup_cancel.html", &MyHTTPConnection::backupCancelCommand},
      {"/step_sd_player.html", &MyHTTPConnection::stepCommand},
      {"/export_sd.html", &MyHTTPConnection::exportCommand},
      {"/export_progress.html", &MyHTTPConnection::exportProgressCommand},
      {"/export_cancel.html", &MyHTTPConnection::exportCancelCommand},
      {"/snapshot_sd.html", &MyHTTPConnection::rawSnapshotCommand},
      {"/snapshot_ts.html", &MyHTTPConnection::tsSnapshotCommand},
      {"/events.html", &MyHTTPConnection::eventsCommand},
      {"/gforce.html", &MyHTTPConnection::gForceCommand},
      {"/trip.html", &MyHTTPConnection::tripCommand},
      {"/settings.html", &MyHTTPConnection::settingsCommand},
      {"/window.html", &MyHTTPConnection::windowCommand},
      {"/starts.html", &MyHTTPConnection::startsCommand},
  };
  return table;
}

std::string MyHTTPConnection::nameOf(const std::string& documentRoot, const std::string& resolved) {
  std::string root = documentRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // With the root "/srv/page/", trimmed to "/srv/page", the path "/srv/page/open.html" gives
  // "/open.html". Under "/" the path is already the name, and cutting one character would lose the
  // slash that the table's names begin with. The path must lie under the root, since only its
  // length is used and substr throws when the path is shorter.
  return root == "/" ? resolved : resolved.substr(root.size());
}

bool MyHTTPConnection::namesCommand(const std::string& documentRoot, const std::string& URI) {
  std::optional<std::string> resolved = resolveDocumentPath(documentRoot, URI);
  // A target that maps to no path names no command.
  if (!resolved) return false;
  std::string name = nameOf(documentRoot, *resolved);
  for (const Row& row : endpointTable())
    if (name == row.name) return true;
  return false;
}

std::optional<Reply> MyHTTPConnection::httpResponseForMethod(const std::string& method, const std::string& URI) {
  // HEAD goes on exactly like GET, so it runs the command with all its effects.
  if (method != "GET" && method != "HEAD") return std::nullopt;
  std::optional<std::string> resolved = resolveDocumentPath(documentRoot_, URI);
  if (!resolved) return std::nullopt;
  std::string name = nameOf(documentRoot_, *resolved);

  // The request refers to URI and resolved without copying them, and resolved ends with this call.
  // Work that a command leaves for later must hold its own copies of what it needs from them.
  for (const Row& row : endpointTable())
    if (name == row.name) return (this->*row.command)(Request{URI, *resolved, row.heading});
  // Whether the file exists is not tested here; the path is passed on as mapped.
  return DocumentRootReply{*resolved};
}

}  // namespace q58::server
