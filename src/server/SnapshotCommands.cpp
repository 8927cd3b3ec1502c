// The commands of snapshots: the page's picture in pieces, the raw player's pictures.
#include "server/MyHTTPConnection.h"

#include <exception>

#include "exporter/Still.h"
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


// "/snapshot_sd.html": the pictures both cameras show at the raw player's position, with
// the position fix in their EXIF tags, become a pending snapshot in a folder of its own
// (the rear one beside it as "...-rear.jpg"); then the same save dialog as for a .TS
// snapshot. A snapshot that cannot be recorded as pending says so instead of opening the
// dialog on nothing. The pictures are decoded on a worker from the key frames before the
// position, found in the player's key-frame index; a card unit's chunk file is held as it
// is now, whatever unit starts meanwhile.
std::optional<Reply> MyHTTPConnection::rawSnapshotCommand(const Request&) {
  std::string recording = services_->player.startedPath();
  const bool cardUnit = recording.find('?') != std::string::npos;
  // A card unit path names the chunk file that holds the unit being played.
  if (const auto mark = recording.find('?'); mark != std::string::npos) recording.resize(mark);
  const double position = services_->player.timeline().position;
  if (recording.empty()) return DataReply{R"({"ok":false,"message":"no raw recording"})", "application/json"};
  auto failed = [recording, position](const std::string& why) {
    log::system("Raw snapshot of {} at {} s failed: {}", recording, position, why);
    return DataReply{R"({"ok":false,"message":)" + jsonString(why) + "}", "application/json"};
  };
  std::shared_ptr<PinnedChunk> held;
  if (cardUnit) {
    platform::Status why;
    held = PinnedChunk::pin(recording, &why);
    if (!held) return failed(why.message());
  }
  const std::optional<std::string> picture = snapshots_->newRawPicturePath();
  if (!picture) return failed("cannot make a folder in " + documentsPath(files::SNAPSHOT_FOLDER));
  return LaterReply{[services = services_, snapshots = snapshots_, keyFrames = services_->player.keyFrameIndex(),
                     recording, position, held, picture = *picture,
                     failed](const std::function<bool()>& keepGoing) -> std::optional<ReadyReply> {
    const std::string record = services->documentsPath(files::IMAGE_PLIST);
    try {
      const exporter::Stills stills =
          exporter::captureStills(held ? held->path() : recording, position, keyFrames.get(), keepGoing);
      exporter::writeStill(picture, picture, stills.front, stills.fix, exporter::Camera::Front);
      if (stills.rear) {
        exporter::writeStill(rearCompanion(picture), rearCompanion(picture), *stills.rear, stills.fix,
                             exporter::Camera::Rear);
      }
      log::system("img.\n{}", picture);
      if (!platform::writeStringList(record, {picture})) throw exporter::ExportError("cannot write " + record);
      snapshots->setPending(picture);
    } catch (const std::exception& e) {
      // One bad file fails its snapshot: whatever the decoding under it threw.
      files::removeTree(files::parentFolder(picture));
      return failed(e.what());
    } catch (...) {
      files::removeTree(files::parentFolder(picture));
      return failed("unexpected failure");
    }
    services->desktop.post([snapshots, picture] { snapshots->selectRawSnapshot(picture); });
    return DataReply{R"({"ok":true})", "application/json"};
  }};
}

}  // namespace q58::server
