// The commands of snapshots: the page's picture in pieces, the raw player's pictures.
#include "server/MyHTTPConnection.h"

#include <cmath>
#include <exception>

#include "exporter/Fix.h"
#include "exporter/RecordingFile.h"
#include "exporter/Still.h"
#include "platform/TimeValue.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "server/CommandHelpers.h"
#include "server/Files.h"
#include "server/PinnedChunk.h"
#include "server/Requests.h"

namespace q58::server {

// --- snapshots ---------------------------------------------------------------------------

// "end" decodes up to MAX_SNAPSHOT_TEXT of pieces: that part is answered from a worker.
std::optional<Reply> MyHTTPConnection::saveCommand(const Request& request) {
  auto value = keyValue(request.target, "?pic=");
  if (!value) logMissingKey("?pic=", request.target);
  else if (*value == "end") {
    return LaterReply{[decode = snapshots_->saveEnd(), resolved = request.resolved](const auto&) {
      decode();
      return std::optional<ReadyReply>(DocumentRootReply{resolved});
    }};
  } else {
    savePiece(*value);
  }
  return DocumentRootReply{request.resolved};
}

std::optional<Reply> MyHTTPConnection::shotPathCommand(const Request& request) {
  performOnMainThread(snapshots_, &SnapshotFlow::selectSnapPath);
  return DocumentRootReply{request.resolved};
}

void MyHTTPConnection::savePiece(const std::string& piece) {
  std::string path = documentsPath(files::SNAPSHOT_TEXT);
  // A picture of the largest frame is a few MiB of Base64; past the cap the pieces can only
  // come from a page gone wrong, and "end" would load them all at once.
  if (files::fileSize(path) + piece.size() > MAX_SNAPSHOT_TEXT) {
    log::system("Snapshot piece refused: {} would pass {} bytes.", files::SNAPSHOT_TEXT, MAX_SNAPSHOT_TEXT);
    return;
  }
  // Appending leaves the same text as rewriting the file with the piece added, without
  // reading it back at every piece.
  if (platform::Status added = files::appendBytes(path, piece); !added.ok())
    log::system("Snapshot piece lost: {}", added.message());
}


// A snapshot made by the program: the pictures the cameras show at position seconds of
// recording, with the fix of that moment in their EXIF tags, become a pending snapshot in
// a folder of its own, named by the recording's time of the picture
// ("20140501-163012-front.jpg", the rear one beside it as "...-rear.jpg"); then the save
// dialog. A snapshot that cannot be recorded as pending says so instead of opening the
// dialog on nothing. The pictures are decoded on a worker, from the key frames before the
// position (found in keyFrames when given).
std::optional<Reply> MyHTTPConnection::snapshotOf(const std::string& recording, double position,
                                                  std::shared_ptr<const player::RecordingIndex> keyFrames,
                                                  std::shared_ptr<const void> held) {
  auto failed = [recording, position](const std::string& why) {
    log::system("Snapshot of {} at {} s failed: {}", recording, position, why);
    return DataReply{R"({"ok":false,"message":)" + jsonString(why) + "}", "application/json"};
  };
  const std::optional<std::string> folder = snapshots_->newSnapshotFolder();
  if (!folder) return failed("cannot make a folder in " + documentsPath(files::SNAPSHOT_FOLDER));
  return LaterReply{[services = services_, snapshots = snapshots_, keyFrames = std::move(keyFrames), recording, position,
                     held = std::move(held), folder = *folder,
                     failed](const std::function<bool()>& keepGoing) -> std::optional<ReadyReply> {
    const std::string record = services->documentsPath(files::IMAGE_PLIST);
    std::string picture;
    try {
      const exporter::Stills stills = exporter::captureStills(recording, position, keyFrames.get(), keepGoing);
      // The recording's own time of the picture: a .TS recording's start (from its first fix)
      // plus the position; a raw picture's fix (its page's), else the start plus the position.
      const bool ts = exporter::RecordingFile::kindOf(recording) == exporter::RecordingKind::Ts;
      const std::int64_t taken = stills.fix && !ts ? stills.fix->utcSeconds
                                                   : stills.recordingStart + static_cast<std::int64_t>(std::floor(position));
      picture = files::join(folder, exporter::fileStamp(taken) + "-front.jpg");
      exporter::writeStill(picture, picture, stills.front, stills.fix, exporter::Camera::Front, taken);
      if (stills.rear) {
        exporter::writeStill(rearCompanion(picture), rearCompanion(picture), *stills.rear, stills.fix,
                             exporter::Camera::Rear, taken);
      }
      log::system("img.\n{}", picture);
      if (!platform::writeStringList(record, {picture})) throw exporter::ExportError("cannot write " + record);
      snapshots->setPending(picture);
    } catch (const std::exception& e) {
      // One bad file fails its snapshot: whatever the decoding under it threw.
      files::removeTree(folder);
      return failed(e.what());
    } catch (...) {
      files::removeTree(folder);
      return failed("unexpected failure");
    }
    services->desktop.post([snapshots, picture] { snapshots->selectRawSnapshot(picture); });
    return DataReply{R"({"ok":true})", "application/json"};
  }};
}

// "/snapshot_sd.html": the pictures both cameras show at the raw player's position. A card
// unit's chunk file is held as it is now, whatever unit starts meanwhile.
std::optional<Reply> MyHTTPConnection::rawSnapshotCommand(const Request&) {
  std::string recording = services_->player.startedPath();
  const bool cardUnit = recording.find('?') != std::string::npos;
  // A card unit path names the chunk file that holds the unit being played.
  if (const auto mark = recording.find('?'); mark != std::string::npos) recording.resize(mark);
  const double position = services_->player.timeline().position;
  if (recording.empty()) return DataReply{R"({"ok":false,"message":"no raw recording"})", "application/json"};
  std::shared_ptr<PinnedChunk> held;
  if (cardUnit) {
    platform::Status why;
    held = PinnedChunk::pin(recording, &why);
    if (!held) {
      log::system("Raw snapshot of {} at {} s failed: {}", recording, position, why.message());
      return DataReply{R"({"ok":false,"message":)" + jsonString(why.message()) + "}", "application/json"};
    }
  }
  const std::string path = held ? held->path() : recording;
  return snapshotOf(path, position, services_->player.keyFrameIndex(), held);
}

// "/snapshot_ts.html?file=<escaped path>&at=<seconds>": the pictures a .TS recording that
// the page plays shows at its position, made like a raw snapshot, with the fix of that
// moment from the file's telemetry.
std::optional<Reply> MyHTTPConnection::tsSnapshotCommand(const Request& request) {
  const auto value = keyValue(request.target, "?file=");
  if (!value) {
    logMissingKey("?file=", request.target);
    return std::nullopt;
  }
  const std::optional<std::string> path = decodedPath(value->substr(0, value->find('&')));
  if (!path) return std::nullopt;
  double position = 0;
  const std::string at = keyValue(request.target, "&at=").value_or("0");
  if (const platform::Status read = platform::parseSeconds(at.substr(0, at.find('&')), position); !read.ok()) {
    return DataReply{R"({"ok":false,"message":)" + jsonString("at: " + read.message()) + "}", "application/json"};
  }
  return snapshotOf(*path, position, nullptr, nullptr);
}

}  // namespace q58::server
