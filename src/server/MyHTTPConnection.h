#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/BackupFlow.h"
#include "server/ConnectionServices.h"
#include "server/OpenFileFlow.h"
#include "server/SnapshotFlow.h"

namespace q58::server {

// The handler's answer: bytes to send, or the file of the document root to send.
struct DataReply {
  std::string body;
  // The original commands all answer "text/xml", whatever the body; newer ones name theirs.
  std::string contentType = "text/xml";
  // 200, or 202 for an answer that is not final yet (a trip still being read).
  int status = 200;
};
struct DocumentRootReply {
  std::string path;  // the resolved path; 404 unless it is an existing regular file
};
using ReadyReply = std::variant<DataReply, DocumentRootReply>;
// The answer of a command whose work takes long (a whole file read, a picture decoded):
// the command does its quick part on the connection queue and leaves the rest to work,
// which the server runs on a worker thread and answers with when it ends, while the queue
// goes on serving other connections. keepGoing turns false when the server stops; None:
// 404.
struct LaterReply {
  std::function<std::optional<ReadyReply>(const std::function<bool()>& keepGoing)> work;
};
using Reply = std::variant<DataReply, DocumentRootReply, LaterReply>;

// A later reply's work run on the calling thread; any other reply as it is.
std::optional<Reply> settledNow(std::optional<Reply> reply);

// One per TCP connection of the command server: the endpoint table and the reply forms
// here, the commands' bodies in files by topic. The dialog flows hold what the windows they open on the main
// thread need; the commands post their operations (selectSnapPath, copyFile,
// openFileMethod, alertVersion) there without waiting.
// Thread: httpResponseForMethod on the connection queue.
class MyHTTPConnection {
 public:
  MyHTTPConnection(std::shared_ptr<const ConnectionServices> services, std::string documentRoot);

  // "/save.html" refuses pieces that would make the snapshot text file pass this size
  // (logged; the reply is the same), so "end" never loads more.
  static constexpr std::uint64_t MAX_SNAPSHOT_TEXT = 32u << 20;

  // method "GET" or "HEAD"; URI the request target exactly as received. None: 404.
  std::optional<Reply> httpResponseForMethod(const std::string& method, const std::string& URI);

  // Whether the request target names a command of the endpoint table under documentRoot,
  // by the same mapping the dispatch uses. Everything else is a file of the document root.
  static bool namesCommand(const std::string& documentRoot, const std::string& URI);

 private:
  struct Request {
    const std::string& target;
    const std::string& resolved;  // the document-root path the target maps to
    const char* heading;          // the row's log heading, for the commands that log one
  };
  using Command = std::optional<Reply> (MyHTTPConnection::*)(const Request&);
  struct Row {
    const char* name;
    Command command;
    const char* heading = nullptr;
  };
  static const std::vector<Row>& endpointTable();
  // The command name a resolved document-root path stands for: the path less the root.
  static std::string nameOf(const std::string& documentRoot, const std::string& resolved);

  // The bodies, one file per topic (<Topic>Commands.cpp).
  // Transport: start, stop, directions, rate, seeks, steps, the position.
  std::optional<Reply> stopCommand(const Request&);
  std::optional<Reply> backwardCommand(const Request&);
  std::optional<Reply> backtrackCommand(const Request&);
  std::optional<Reply> playCommand(const Request&);
  std::optional<Reply> pauseCommand(const Request&);
  std::optional<Reply> forwardCommand(const Request&);
  std::optional<Reply> playRateCommand(const Request&);
  std::optional<Reply> startPlayerCommand(const Request&);
  std::optional<Reply> videoEndCommand(const Request&);
  // "/get_sd_list.html" and "/init_sd_file.html": the same body under their own headings.
  std::optional<Reply> cardRecordingCommand(const Request&);
  std::optional<Reply> selectFromCardCommand(const Request&);
  std::optional<Reply> positionCommand(const Request&);
  std::optional<Reply> seekCommand(const Request&);
  std::optional<Reply> stepCommand(const Request&);

  // Telemetry: the .TS file's fixes, the raw player's fix.
  std::optional<Reply> openCommand(const Request&);
  std::optional<Reply> nextCommand(const Request&);
  std::optional<Reply> gpsCommand(const Request&);

  // Files and dialogs: the page scripts, backup, About, settings, quit.
  std::optional<Reply> quitCommand(const Request&);
  std::optional<Reply> confCommand(const Request&);
  std::optional<Reply> confDiskCommand(const Request&);
  std::optional<Reply> takeCommand(const Request&);
  std::optional<Reply> take2Command(const Request&);
  std::optional<Reply> takeGroupCommand(const Request&);
  std::optional<Reply> clearCommand(const Request&);
  std::optional<Reply> clearSelectCommand(const Request&);
  std::optional<Reply> settingCommand(const Request&);
  std::optional<Reply> copyFileCommand(const Request&);
  std::optional<Reply> copyTSFileCommand(const Request&);
  std::optional<Reply> debugCommand(const Request&);
  std::optional<Reply> backupProgressCommand(const Request&);
  std::optional<Reply> backupCancelCommand(const Request&);
  std::optional<Reply> settingsCommand(const Request&);
  std::optional<Reply> windowCommand(const Request&);
  std::optional<Reply> startsCommand(const Request&);

  // Trips and routes.
  std::optional<Reply> tripCommand(const Request&);
  std::optional<Reply> routeCommand(const Request&);
  std::optional<Reply> eventsCommand(const Request&);
  std::optional<Reply> gForceCommand(const Request&);
  // Starts the trip holding path from that member, or path alone when it is in no list.
  void startTripOrRecording(const std::string& path);
  // The trip the player plays, with its durations as known now; none when no trip plays.
  std::optional<trip::Trip> playingTrip() const;

  // Exports of raw recordings.
  std::optional<Reply> exportCommand(const Request&);
  std::optional<Reply> exportProgressCommand(const Request&);
  std::optional<Reply> exportCancelCommand(const Request&);

  // Snapshots.
  std::optional<Reply> saveCommand(const Request&);
  std::optional<Reply> shotPathCommand(const Request&);
  std::optional<Reply> rawSnapshotCommand(const Request&);
  std::optional<Reply> tsSnapshotCommand(const Request&);
  std::optional<Reply> snapshotOf(const std::string& recording, double position,
                                  std::shared_ptr<const player::RecordingIndex> keyFrames, std::shared_ptr<const void> held);
  // "/save.html" with a piece of the page's Base64 picture.
  void savePiece(const std::string& piece);

  // Runs a flow's operation on the main thread without waiting; the work holds the flow.
  template <class Flow>
  void performOnMainThread(const std::shared_ptr<Flow>& flow, void (Flow::*operation)()) {
    services_->desktop.post([flow, operation] { ((*flow).*operation)(); });
  }

  std::string documentsPath(const char* name) const { return services_->documentsPath(name); }

  std::shared_ptr<const ConnectionServices> services_;
  std::string documentRoot_;
  std::shared_ptr<SnapshotFlow> snapshots_;
  std::shared_ptr<BackupFlow> backup_;
  std::shared_ptr<OpenFileFlow> openFile_;
  std::shared_ptr<AboutFlow> about_;
};

}  // namespace q58::server
