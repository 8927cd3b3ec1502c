#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/SaveDialogs.h"

namespace q58::server {

struct ConnectionServices;

// The snapshot flow: a picture from the page ("/save.html") or from the raw player
// ("/snapshot_sd.html") waits in the snapshot folder as the pending picture, recorded in
// Image.plist, until selectSnapPath moves it where the user chooses or discards it.
// Thread: saveEnd, newPicturePath, setPending and pendingPicture on the connection queue;
// selectSnapPath on the main thread. The pending picture is shared and guarded.
class SnapshotFlow {
 public:
  explicit SnapshotFlow(std::shared_ptr<const ConnectionServices> services)
      : services_(services), dialogs_(std::move(services)) {}

  // "/save.html?pic=end": the pieces written so far become the pending picture. Its quick
  // part runs here: the pieces are set aside under a name of their own, so the pieces of a
  // next snapshot start afresh, and the picture is recorded. The work returned decodes
  // them into the picture; it may run on a worker.
  std::function<void()> saveEnd();
  // Where the next pending picture goes: "Img <local date and time>.jpg" in the snapshot
  // folder, which is made when absent.
  std::string newPicturePath() const;
  // A folder of its own inside the snapshot folder, for a snapshot the program makes,
  // whose front and rear pictures stay together and apart from any other snapshot's; none
  // when it cannot be made.
  std::optional<std::string> newSnapshotFolder() const;
  void setPending(const std::string& picture);
  std::optional<std::string> pendingPicture() const;

  // The dialog starts in the folder of the last snapshot saved, else in the user's
  // pictures folder.
  void selectSnapPath();
  // The save dialog for one raw snapshot, made by newRawPicturePath: both pictures move
  // together or not at all, and only this snapshot's folder is removed afterwards.
  void selectRawSnapshot(const std::string& picture);

 private:
  // The dialog and the move of the picture at source. own: a raw snapshot's picture, with
  // its rear companion, in a folder of its own.
  void save(const std::string& source, bool own);
  void showNotSaved(const std::string& why) const;

  std::shared_ptr<const ConnectionServices> services_;
  SaveDialogs dialogs_;
  mutable std::mutex mutex_;
  std::optional<std::string> pathForPic;  // the pending picture; guarded by mutex_
};

// Where a snapshot keeps the rear camera's picture beside the front one:
// "dir/20140501-163012-front.jpg" -> "dir/20140501-163012-rear.jpg", and any other name
// "dir/name.jpg" -> "dir/name-rear.jpg".
std::string rearCompanion(const std::string& picture);

// Standard Base64 decoded leniently: characters outside the alphabet ("=" included) are
// skipped; a final group of two or three characters gives one or two bytes.
std::string decodeBase64Lenient(std::string_view text);

}  // namespace q58::server
