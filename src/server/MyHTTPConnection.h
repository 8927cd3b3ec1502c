#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pagescripts/Recordings.h"
#include "platform/Desktop.h"
#include "platform/Folders.h"
#include "server/BackupCopy.h"
#include "server/Exports.h"
#include "server/Operations.h"

namespace q58::server {

// What every connection reaches: the desktop for the windows it opens on the main
// thread, the folders, the process-wide recording lists, the player and telemetry.
struct ConnectionServices {
  platform::Desktop& desktop;
  platform::Folders folders;
  pagescripts::RecordingLists& lists;
  PlayerOperations& player;
  TelemetryOperations& telemetry;
  // Medium date and short time in the user's locale and zone; empty: the user's own.
  std::function<std::string(double)> formatDate = {};
  // Seconds since 1970; empty: the system clock.
  std::function<std::time_t()> now = {};
  // The backup copy running on its worker thread, shared by all connections.
  std::shared_ptr<BackupCopier> backup = std::make_shared<BackupCopier>();
  // Exports started from the page; none: the export commands answer 404.
  std::shared_ptr<ExportService> exports = {};
};

// The handler's answer: bytes to send, or the file of the document root to send.
struct DataReply {
  std::string body;
  // The design's commands all answer "text/xml", whatever the body; newer ones name theirs.
  std::string contentType = "text/xml";
};
struct DocumentRootReply {
  std::string path;  // the resolved path; 404 unless it is an existing regular file
};
using Reply = std::variant<DataReply, DocumentRootReply>;

// One per TCP connection of the command server; it lives as long as the connection and
// as long as work posted to the main thread holds it.
// Thread: httpResponseForMethod on the connection queue; openFileMethod, alertVersion,
// selectSnapPath, copyFile and panel on the main thread. The fields below are shared by
// both and guarded by fieldsMutex_.
class MyHTTPConnection : public std::enable_shared_from_this<MyHTTPConnection> {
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

  // Main-thread operations, posted by the commands and not awaited.
  void openFileMethod();
  void alertVersion();
  void selectSnapPath();
  void copyFile();
  // Directory-change callback of the save dialogs: keeps the directory record.
  void panel(const std::string& directoryDidChange);

 private:
  struct Request {
    const std::string& target;
    const std::string& resolved;  // the document-root path the target maps to
  };
  using Command = std::optional<Reply> (MyHTTPConnection::*)(const Request&);
  struct Row {
    const char* name;
    Command command;
  };
  static const std::vector<Row>& endpointTable();
  // The command name a resolved document-root path stands for: the path less the root.
  static std::string nameOf(const std::string& documentRoot, const std::string& resolved);

  std::optional<Reply> openCommand(const Request&);
  std::optional<Reply> nextCommand(const Request&);
  std::optional<Reply> quitCommand(const Request&);
  std::optional<Reply> confCommand(const Request&);
  std::optional<Reply> confDiskCommand(const Request&);
  std::optional<Reply> saveCommand(const Request&);
  std::optional<Reply> shotPathCommand(const Request&);
  std::optional<Reply> debugCommand(const Request&);
  std::optional<Reply> takeCommand(const Request&);
  std::optional<Reply> take2Command(const Request&);
  std::optional<Reply> takeGroupCommand(const Request&);
  std::optional<Reply> clearCommand(const Request&);
  std::optional<Reply> settingCommand(const Request&);
  std::optional<Reply> copyFileCommand(const Request&);
  std::optional<Reply> copyTSFileCommand(const Request&);
  std::optional<Reply> stopCommand(const Request&);
  std::optional<Reply> backwardCommand(const Request&);
  std::optional<Reply> backtrackCommand(const Request&);
  std::optional<Reply> playCommand(const Request&);
  std::optional<Reply> pauseCommand(const Request&);
  std::optional<Reply> forwardCommand(const Request&);
  std::optional<Reply> playRateCommand(const Request&);
  std::optional<Reply> clearSelectCommand(const Request&);
  std::optional<Reply> gpsCommand(const Request&);
  std::optional<Reply> startPlayerCommand(const Request&);
  std::optional<Reply> videoEndCommand(const Request&);
  std::optional<Reply> sdListCommand(const Request&);
  std::optional<Reply> selectFromCardCommand(const Request&);
  std::optional<Reply> initSdFileCommand(const Request&);
  // Commands beyond the design's table: the raw player's timeline, seeking, routes.
  std::optional<Reply> positionCommand(const Request&);
  std::optional<Reply> seekCommand(const Request&);
  std::optional<Reply> routeCommand(const Request&);
  std::optional<Reply> backupProgressCommand(const Request&);
  std::optional<Reply> backupCancelCommand(const Request&);
  std::optional<Reply> stepCommand(const Request&);
  // Commands beyond the design's table: exports of raw recordings.
  std::optional<Reply> exportCommand(const Request&);
  std::optional<Reply> exportProgressCommand(const Request&);
  std::optional<Reply> exportCancelCommand(const Request&);
  std::optional<Reply> rawSnapshotCommand(const Request&);

  // "/save.html": one piece, or "end".
  void savePiece(const std::string& piece);
  void saveEnd();
  // Runs a main-thread operation of this connection without waiting.
  void performOnMainThread(void (MyHTTPConnection::*operation)());
  // The save dialogs of the snapshot and backup flows, with panel as their folder-change
  // callback.
  platform::DialogResult runSaveDialog(platform::SaveDialogRequest dialog);
  // After OK in a save dialog: reads the directory record into aryMyPath. The target
  // folder is its first entry, else the folder of the chosen location; none when neither
  // is known.
  std::optional<std::string> targetFolder(const platform::DialogResult& result);
  // The save dialogs never replace a file: when the chosen name is taken, an alert names
  // it and says that nothing was written.
  void showNameTaken(const std::string& destination);
  // Back on the main thread once the backup copy has ended.
  void copyFinished(BackupCopier::State outcome, const std::string& destination);

  std::string documentsPath(const char* name) const;
  std::string temporaryPath(const char* name) const;
  std::time_t now() const;

  std::shared_ptr<const ConnectionServices> services_;
  std::string documentRoot_;

  mutable std::mutex fieldsMutex_;
  std::vector<std::string> arrayNowTs;  // vSource.plist as read by copyFile
  std::vector<std::string> array;       // what "/copyTSFile.html" wrote to vSource.plist
  std::vector<std::string> aryMyPath;   // DirPath.plist as read by the save dialogs
  std::string plistPath;                // vSource.plist
  std::string picPath;                  // Image.plist, for selectSnapPath
  std::string snapShotDirectory;        // the snapshot folder "temp"
  std::optional<std::string> pathForPic;  // the pending snapshot picture
  std::string dirPlistPath;             // DirPath.plist
  std::string shotPath;                 // Image.plist, for "/save.html"
};

// Standard Base64 decoded leniently: characters outside the alphabet ("=" included) are
// skipped; a final group of two or three characters gives one or two bytes.
std::string decodeBase64Lenient(std::string_view text);

}  // namespace q58::server
