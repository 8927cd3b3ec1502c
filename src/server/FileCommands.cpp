// The commands of files and dialogs: the page scripts, the backup, About, the settings, quit.
#include "server/MyHTTPConnection.h"

#include <algorithm>
#include <cmath>

#include "card/CardList.h"
#include "pagescripts/Scripts.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"
#include "server/CommandHelpers.h"
#include "server/Exports.h"
#include "server/Files.h"
#include "server/Requests.h"

namespace q58::server {

// --- quit ---------------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::quitCommand(const Request&) {
  // Each removal only picks its log line: an item that is absent or cannot be removed does not
  // hold up the later ones or the quit itself.
  log::system(files::removeItem(documentsPath(files::SELECT_SCRIPT)) ? "Delete File." : "Error when Deleting File.");

  // The picture's path is fetched before Image.plist goes. The chain below stops at its first
  // failure, so the success line needs the list removed, a pending picture known and that picture
  // removed too.
  std::optional<std::string> picture = snapshots_->pendingPicture();
  bool imageGone = files::removeItem(documentsPath(files::IMAGE_PLIST)) && picture && files::removeItem(*picture);
  log::system(imageGone ? "Delete Image.plist" : "Error when Deleting Image.plist");
  log::system(files::removeItem(documentsPath(files::DIR_PATH_PLIST)) ? "Delete DirPath.plist"
                                                                      : "Error when Deleting DirPath.plist");
  log::system(files::removeItem(documentsPath(files::SOURCE_PLIST)) ? "Delete vSource.plist"
                                                                    : "Error when Deleting vSource.plist");
  log::system(files::removeTree(documentsPath(files::SNAPSHOT_FOLDER)) ? "Delete ShotDirectory"
                                                                       : "Error when Deleting ShotDirectory");
  services_->player.stopSDFileVideo();
  // A backup still copying is stopped, and leaves no partial copy behind.
  services_->backup->stop();
  services_->desktop.terminate();
  // An empty body is still an answer; returning none here would be sent as a 404.
  return DataReply{};
}

// --- the page scripts -------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::confCommand(const Request&) {
  std::string path = documentsPath(files::CONF_SCRIPT);
  log::system("Conf file at {}\n", path);
  log::system("data = {}", path);
  return fileReply(path);
}

// The script is written anew from the disk list before it is read back, so the page gets the list
// as it stands at this request.
std::optional<Reply> MyHTTPConnection::confDiskCommand(const Request&) {
  std::string path = documentsPath(files::SELECT_SCRIPT);
  log::system("\nconf_diskpath:\n{}", path);
  pagescripts::writeRegeneratedListForm(path, *services_->lists.disk());
  return fileReply(path);
}

std::optional<Reply> MyHTTPConnection::takeCommand(const Request& request) {
  try {
    log::system("*****  Start and Build Thread");
    // The flow is posted and not waited for, so the script answered below is the one on disk now,
    // whatever the user goes on to choose.
    performOnMainThread(openFile_, &OpenFileFlow::openFileMethod);
    return fileReply(documentsPath(files::SELECT_SCRIPT));
  } catch (const std::exception& error) {
    // Catches what fails while posting or answering. An exception inside the posted operation does
    // not arrive here, since that runs later on the main thread.
    log::system("\ntake.html_Error:\n{}", error.what());
    return DocumentRootReply{request.resolved};
  }
}

// Answers the same script as takeCommand but posts no flow, so the page can read it again without
// opening another dialog.
std::optional<Reply> MyHTTPConnection::take2Command(const Request&) {
  return fileReply(documentsPath(files::SELECT_SCRIPT));
}

// Does no work of its own; the page gets the document-root file its request maps to.
std::optional<Reply> MyHTTPConnection::takeGroupCommand(const Request& request) {
  return DocumentRootReply{request.resolved};
}

// Rewrites the selection script first, then answers with the document-root file, not with the
// script. clearSelectCommand works the same way on the same file but writes a different form.
std::optional<Reply> MyHTTPConnection::clearCommand(const Request& request) {
  pagescripts::writeClearedChoiceForm(documentsPath(files::SELECT_SCRIPT));
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::clearSelectCommand(const Request& request) {
  pagescripts::writeEmptyForm(documentsPath(files::SELECT_SCRIPT));
  return DocumentRootReply{request.resolved};
}

// The reply does not wait for the alert to be closed, so the connection queue stays free while it
// is open.
std::optional<Reply> MyHTTPConnection::settingCommand(const Request& request) {
  performOnMainThread(about_, &AboutFlow::alertVersion);
  return DocumentRootReply{request.resolved};
}

// Only posts the copy to the main thread; the page follows it through backupProgressCommand and
// may end it through backupCancelCommand.
std::optional<Reply> MyHTTPConnection::copyFileCommand(const Request& request) {
  performOnMainThread(backup_, &BackupFlow::copyFile);
  return DocumentRootReply{request.resolved};
}

// Records which recording a backup is to copy and starts no copy itself. Without "?log=" the list
// on disk stays as it was, and the page gets the same reply in either case.
std::optional<Reply> MyHTTPConnection::copyTSFileCommand(const Request& request) {
  auto value = keyValue(request.target, "?log=");
  if (!value) {
    logMissingKey("?log=", request.target);
    return DocumentRootReply{request.resolved};
  }
  log::system("\n**********\nSDFile:\n{}\n**********\n", *value);
  // The file holds a list of strings, so the single path is wrapped in a list of one.
  std::vector<std::string> recorded{*value};
  std::string path = documentsPath(files::SOURCE_PLIST);
  log::system("SDPlay Data= \n{}", path);
  // Unrecorded, the backup flow finds no recording to copy and says so in the log.
  if (!platform::writeStringList(path, recorded)) log::system("vSource not written: {}", path);
  log::system("@@SD Source\n{}", log::describe(recorded));
  return DocumentRootReply{request.resolved};
}

// --- debug ---------------------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::debugCommand(const Request& request) {
  // The heading comes from the table row that led here, "Debug:".
  logPieces(request.heading, request.target);
  return DocumentRootReply{request.resolved};
}

// --- backup progress ---------------------------------------------------------------------

std::optional<Reply> MyHTTPConnection::backupProgressCommand(const Request&) {
  // The content type is named because DataReply would otherwise announce "text/xml".
  return DataReply{progressJson(services_->backup->progress()), "application/json"};
}

std::optional<Reply> MyHTTPConnection::backupCancelCommand(const Request&) {
  // Cancels first and reads the progress after, so the reply shows the state following the
  // request, in the same JSON form the page already polls.
  services_->backup->cancel();
  return DataReply{progressJson(services_->backup->progress()), "application/json"};
}

// --- the instants of the list's labels ----------------------------------------------------

// {"<path>": seconds since 1970, ...}: the instant each label of the lists writes (the card's
// units, the files opened, those found at start), so that the page can write it in the
// user's zone and language. Paths without one are left out; a path in several lists keeps
// the first found. Memory only: no file is read.
std::optional<Reply> MyHTTPConnection::startsCommand(const Request&) {
  std::string body = "{";
  std::vector<std::string> named;
  const auto add = [&](const std::string& path, double seconds) {
    if (!std::isfinite(seconds) || std::find(named.begin(), named.end(), path) != named.end()) return;
    named.push_back(path);
    if (body.size() > 1) body += ',';
    body += jsonString(path) + ':' + std::to_string(static_cast<long long>(std::floor(seconds)));
  };
  if (const auto units = card::listedCardUnits()) {
    for (const card::CardUnit& unit : *units) add(unit.path, static_cast<double>(unit.firstRecordTime));
  }
  const std::shared_ptr<const pagescripts::RecordingList> disk = services_->lists.disk();
  const pagescripts::RecordingList* const sources[] = {disk.get(), &services_->lists.discovery};
  for (const pagescripts::RecordingList* list : sources) {
    for (std::size_t i = 0; i < list->path.size() && i < list->start.size(); ++i) add(list->path[i], list->start[i]);
  }
  body += '}';
  return jsonReply(std::move(body));
}

// --- settings ----------------------------------------------------------------------------

// The user's settings as JSON. "?set=" and a percent-escaped JSON object of the fields to
// change: the change is checked and stored, and the reply is the settings in force; a
// refused or unstored change adds "error" to them.
std::optional<Reply> MyHTTPConnection::settingsCommand(const Request& request) {
  // A shared pointer of its own keeps the store alive until the reply is built. Without a store
  // the command answers 404.
  const std::shared_ptr<platform::SettingsStore> settings = services_->settings;
  if (!settings) return std::nullopt;
  const auto value = keyValue(request.target, "?set=");
  if (!value) return jsonReply(platform::settingsToJson(settings->current()));
  const std::optional<std::string> json = percentDecode(*value);
  // A value whose percent escapes cannot be decoded never reaches the store: the current settings
  // are paired with an error, so both kinds of refusal take the same path below.
  const platform::SettingsStore::Change change =
      json ? settings->change(*json) : platform::SettingsStore::Change{settings->current(), "not JSON"};
  std::string body = platform::settingsToJson(change.settings);
  if (!change.error.empty()) {
    log::system("Settings change refused: {}", change.error);
    // Relies on settingsToJson ending in "}" with nothing after it, and on the object having at
    // least one field, or the comma would be misplaced. For example {"a":1} loses its brace and
    // becomes {"a":1,"error":"not JSON"}.
    body.pop_back();  // the closing brace
    body += ",\"error\":" + jsonString(change.error) + "}";
  }
  return jsonReply(std::move(body));
}

// --- the window --------------------------------------------------------------------------

// What the page asks of the main window: "?covered=1" while a panel or menu of its own lies
// over the pictures ("0" when none does any more), "?fullscreen=1", "0" or "toggle". Any
// other value changes nothing; the change is posted to the main thread.
std::optional<Reply> MyHTTPConnection::windowCommand(const Request& request) {
  platform::Desktop& desktop = services_->desktop;
  auto flag = [&](std::string_view key) -> std::optional<std::string> {
    const std::optional<std::string> value = keyValue(request.target, key);
    if (!value) return std::nullopt;
    return value->substr(0, value->find('&'));
  };
  bool understood = false;
  if (const auto covered = flag("covered="); covered == "1" || covered == "0") {
    desktop.post([&desktop, on = *covered == "1"] { desktop.setPicturesCovered(on); });
    understood = true;
  }
  if (const auto fullscreen = flag("fullscreen="); fullscreen == "1" || fullscreen == "0" || fullscreen == "toggle") {
    std::optional<bool> on;
    if (*fullscreen != "toggle") on = *fullscreen == "1";
    desktop.post([&desktop, on] { desktop.setFullscreen(on); });
    understood = true;
  }
  return jsonReply(understood ? "{\"ok\":true}" : "{\"ok\":false}");
}

}  // namespace q58::server
