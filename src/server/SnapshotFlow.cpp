/*
 * Turns a snapshot into a file the user keeps: Base64 text or an already written picture becomes a
 * pending file, and a save dialog then decides where it goes. For a picture sent in pieces, the
 * text is moved aside and recorded first, a returned job decodes it, and the later dialog finds
 * the picture through the record on disk. A raw snapshot arrives with its path and skips that
 * lookup. Both routes meet in one save routine, which discards on cancel, keeps the pending state
 * on failure and cleans up after success. The pending path in memory is shared between threads
 * under a mutex.
 */
#include "server/SnapshotFlow.h"

#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "server/ConnectionServices.h"
#include "server/Files.h"

namespace q58::server {

// Characters outside the 64-letter alphabet are skipped, so line breaks and "=" padding need no
// handling and malformed text never fails. "TWFu" gives "Man"; "TWE=" leaves three values after
// the loop and gives "Ma".
std::string decodeBase64Lenient(std::string_view text) {
  static const std::array<int, 256> VALUES = [] {
    std::array<int, 256> values{};
    values.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
  }();
  std::string out;
  // Three bytes for each whole group of four characters, plus at most two from a partial group.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    int value = VALUES[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  // Two leftover values hold 12 bits: one byte and 4 bits to drop. "TQ" is 19 and 16, so the group
  // is 1232, and 1232 >> 4 is 77, "M". A single leftover value has only 6 bits, too few for a
  // byte, and is ignored.
  if (count == 2) {
    out += static_cast<char>((group >> 4) & 0xFF);
  } else if (count == 3) {
    // Three values hold 18 bits: two bytes, then 2 bits to drop.
    out += static_cast<char>((group >> 10) & 0xFF);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return out;
}

// Also creates the snapshot folder, which newSnapshotFolder relies on. A creation error is not
// reported here; it shows when something is written there. The name carries local time to the
// second, as in "Img 2014-05-01_16-30-12.jpg".
std::string SnapshotFlow::newPicturePath() const {
  std::time_t when = services_->currentTime();
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  std::string folder = services_->documentsPath(files::SNAPSHOT_FOLDER);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return folder + "/Img " + stamp + ".jpg";
}

// The lock is needed because snapshot workers set the path while the save dialog's cancel branch
// may read it.
void SnapshotFlow::setPending(const std::string& picture) {
  std::lock_guard lock(mutex_);
  pathForPic = picture;
}

std::optional<std::string> SnapshotFlow::pendingPicture() const {
  std::lock_guard lock(mutex_);
  return pathForPic;
}

// Works in two steps: the text is claimed and the picture recorded at once, while the slow
// decoding is left to the returned job. That job captures copies and not this object, so it may
// run on another thread and outlive the flow.
std::function<void()> SnapshotFlow::saveEnd() {
  std::string textPath = services_->documentsPath(files::SNAPSHOT_TEXT);
  std::string picture = newPicturePath();
  // The pieces move aside under the picture's own name; none arrived when there is nothing to move.
  static std::atomic<unsigned> transfers{0};  // across connections, for unique names
  // The counter gives each transfer its own file, so pieces of the next picture, appended to the
  // original path, cannot mix with the text being decoded.
  const std::string setAside = textPath + "." + std::to_string(++transfers);
  const bool hadText = ::rename(textPath.c_str(), setAside.c_str()) == 0;

  std::string record = services_->documentsPath(files::IMAGE_PLIST);
  // The path is pending before its file exists; the file appears only when the returned job has
  // run.
  setPending(picture);
  log::system("img.\n{}", picture);
  log::system("Image= \n{}", record);
  std::vector<std::string> list{picture};
  // Unrecorded, the picture is not offered: selectSnapPath then says "No pending snapshot."
  if (!platform::writeStringList(record, list)) log::system("Snapshot record not written: {}", record);
  log::system("@@IMG Path.\n{}", log::describe(list));

  return [picture, setAside, hadText] {
    const std::string text = hadText ? files::readBytes(setAside).value_or("") : std::string();
    static constexpr std::string_view PREFIX = "data:image/jpeg;base64,";
    std::string_view encoded = text;
    // The prefix must go before decoding: its letters belong to the Base64 alphabet and would be
    // decoded as picture bytes.
    if (encoded.starts_with(PREFIX)) encoded.remove_prefix(PREFIX.size());
    if (platform::Status written = platform::writeFileAtomically(picture, decodeBase64Lenient(encoded)); !written.ok())
      log::system("Snapshot picture not written: {}", written.message());
    // With no text to remove, removeItem is not called and the error line is logged.
    log::system(hadText && files::removeItem(setAside) ? "Delete File." : "Error when Deleting File.");
  };
}

// Only the parent folder of the picture path is used. mkdtemp replaces the X's in the string
// itself, so two snapshots within one second still get different folders.
std::optional<std::string> SnapshotFlow::newSnapshotFolder() const {
  std::string folder = files::join(files::parentFolder(newPicturePath()), "raw-XXXXXX");
  if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
  return folder;
}

// "20140501-163012-front.jpg" becomes "20140501-163012-rear.jpg", and "Trip.jpg" becomes
// "Trip-rear.jpg". A dot counts as an extension only after the last slash: "/a.b/pic" becomes
// "/a.b/pic-rear". In a path with folders, "-front" is replaced only when the name has something
// before it, so "/a/-front.jpg" becomes "/a/-front-rear.jpg".
std::string rearCompanion(const std::string& picture) {
  const std::size_t dot = picture.rfind('.');
  const std::size_t slash = picture.rfind('/');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  static constexpr std::string_view FRONT = "-front";
  const std::size_t stem = hasExtension ? dot : picture.size();
  if (stem >= FRONT.size() && std::string_view(picture).substr(stem - FRONT.size(), FRONT.size()) == FRONT &&
      (slash == std::string::npos || stem - FRONT.size() > slash + 1)) {
    return picture.substr(0, stem - FRONT.size()) + "-rear" + picture.substr(stem);
  }
  return hasExtension ? picture.substr(0, dot) + "-rear" + picture.substr(dot) : picture + "-rear";
}

namespace {

// The rear picture of a raw snapshot follows the front one, under the chosen name with
// "-rear"; a .TS snapshot has none.
void moveRearCompanion(const std::string& source, const std::string& destination) {
  const std::string rear = rearCompanion(source);
  if (!files::exists(rear)) return;
  const std::string target = rearCompanion(destination);
  // A failure is only logged, since the front picture has already been moved.
  if (files::moveNoReplace(rear, target).ok()) {
    log::system("Rear IMG move ok.\n{}", target);
  } else {
    log::system("Rear IMG move fail..\n{}", target);
  }
}

}  // namespace

// The picture comes from the record on disk, not from the pending path in memory, so a snapshot
// whose record was not written is not offered.
void SnapshotFlow::selectSnapPath() {
  try {
    log::system("Select Snap Path.");
    std::string record = services_->documentsPath(files::IMAGE_PLIST);
    std::optional<std::string> source = platform::readFirstString(record);
    if (!source) {
      log::system("No pending snapshot.");
      return;
    }
    save(*source, false);
  } catch (const std::exception& error) {
    log::system("\nselectSnapPath_Error:\n{}", error.what());
  }
}

// The caller passes the path, so a newer snapshot that has replaced the record cannot change which
// picture is saved.
void SnapshotFlow::selectRawSnapshot(const std::string& picture) {
  try {
    log::system("Select Snap Path.");
    save(picture, true);
  } catch (const std::exception& error) {
    log::system("\nselectSnapPath_Error:\n{}", error.what());
  }
}

// own is true for a raw snapshot, which has a folder to itself, and false for one that came
// through the record. Cancel deletes the picture and its records; a failed save returns before the
// cleanup.
void SnapshotFlow::save(const std::string& source, bool own) {
  std::string record = services_->documentsPath(files::IMAGE_PLIST);
  // A raw snapshot's records and folder are its own; another snapshot's stay untouched.
  const std::string ownFolder = own ? files::parentFolder(source) : std::string();
  // The condition groups as (!own || record names source). A record that names another snapshot is
  // left alone, and that counts as success.
  auto removeRecordIfOurs = [&] { return !own || platform::readFirstString(record) == source ? files::removeItem(record) : true; };
  auto removeFolder = [&] {
    if (!own) return files::removeTree(services_->documentsPath(files::SNAPSHOT_FOLDER));
    const bool removed = files::removeTree(ownFolder);
    // The snapshot folder goes too once no other snapshot waits in it.
    if (removed) files::removeItem(services_->documentsPath(files::SNAPSHOT_FOLDER));
    return removed;
  };

  log::system("srcImg. \n{}", source);
  // A missing picture is only logged; the dialog still opens.
  log::system(files::exists(source) ? "Image exist." : "Image doesn't exist.");

  std::string proposed = files::lastComponent(source);
  log::system("Img name=\n{}", proposed);
  std::optional<std::string> start = platform::readFirstString(services_->temporaryPath(files::FIXED_SNAP_PLIST));
  log::system("FixedSnap= \n{}", files::printed(start));
  // Before any snapshot was saved, where the user keeps pictures.
  if (!start && !services_->folders.pictures.empty() && files::isFolder(services_->folders.pictures))
    start = services_->folders.pictures;

  platform::SaveDialogRequest dialog;
  dialog.startFolder = start;
  dialog.proposedName = proposed;
  dialog.extension = "jpg";
  dialog.nameLabel = "Image Name";
  dialog.title = "Snapshot";
  platform::DialogResult result = dialogs_.run(std::move(dialog));

  if (!result.ok) {
    // For a raw snapshot the source itself is deleted, because the pending path may already name a
    // newer one.
    std::optional<std::string> picture = own ? std::optional<std::string>(source) : pendingPicture();
    log::system(picture && files::removeItem(*picture) ? "Delete plistPath.##" : "Error when Deleting File.##");
    log::system(removeRecordIfOurs() ? " ## Delete Image.plist" : " ## Error when Deleting Image.plist");
    log::system(files::removeItem(services_->documentsPath(files::DIR_PATH_PLIST)) ? " ## Delete DirPath.plist"
                                                                        : " ## Error when Deleting DirPath.plist");
    log::system(removeFolder() ? " ## Delete ShotDirectory" : " ## Error when Deleting ShotDirectory");
    log::system(files::removeItem(services_->documentsPath(files::SPRITE_PLIST)) ? " ## Delete Sprite.plist"
                                                                      : " ## Error when Deleting Sprite.plist");
    return;
  }

  // Only the file name is taken from the chosen path; the folder comes from targetFolder, which
  // prefers the directory record.
  std::string name = result.path ? files::lastComponent(*result.path) : proposed;
  log::system("Save Img.\n{}", name);
  std::string directoryRecord = services_->documentsPath(files::DIR_PATH_PLIST);
  std::optional<std::string> target = dialogs_.targetFolder(result);
  log::system("My IMG path= \n{}", files::printed(target));
  if (!target) {
    log::system("IMG move fail..");
    return;
  }
  // Remembered before the move, so the next dialog starts in this folder even if the move fails.
  std::vector<std::string> fixed{*target};
  std::string fixedPath = services_->temporaryPath(files::FIXED_SNAP_PLIST);
  // Unrecorded, the next dialog starts in the platform's default folder.
  if (!platform::writeStringList(fixedPath, fixed)) log::system("FixedSnap not written: {}", fixedPath);
  log::system("FixedSnap at {}\n", log::describe(fixed));
  log::system("mfixSnap= \n{}", *target);

  const std::string destination = files::join(*target, name);
  // The rear picture of a raw snapshot goes beside the front one as "<name>-rear.jpg".
  const std::string rearSource = rearCompanion(source);
  const bool withRear = own && files::exists(rearSource);
  const std::string rearDestination = rearCompanion(destination);
  // Both names are checked before anything moves. If "Trip.jpg" is free but "Trip-rear.jpg"
  // exists, neither picture moves and the alert names the rear one.
  std::optional<std::string> taken = files::exists(destination) ? std::optional(destination)
                                     : withRear && files::exists(rearDestination) ? std::optional(rearDestination)
                                                                                  : std::nullopt;
  platform::Status moved = taken ? platform::Status::failure(*taken + " exists") : files::moveNoReplace(source, destination);
  if (moved.ok() && withRear) {
    if (platform::Status rearMoved = files::moveNoReplace(rearSource, rearDestination); !rearMoved.ok()) {
      // Both pictures or neither: the front one goes back, and the snapshot stays pending.
      log::system("Rear IMG move fail..\n{}", rearDestination);
      const platform::Status back = files::moveNoReplace(destination, source);
      if (!back.ok()) log::system("{}", back.message());
      // Passing on the rear picture's failure sends the flow into the failure branch below,
      // although the front move had succeeded.
      moved = rearMoved;
    }
  }
  if (!moved.ok()) {
    if (!taken) log::system("{}", moved.message());
    log::system("IMG move fail..");
    if (taken) dialogs_.showNameTaken(*taken);
    // A raw snapshot says it was not saved, rather than leaving the user to find out.
    else if (own) showNotSaved(moved.message());
    return;
  }
  log::system("IMG move ok.\n{}", destination);
  if (withRear) log::system("Rear IMG move ok.\n{}", rearDestination);
  if (!own) moveRearCompanion(source, destination);
  platform::AlertRequest alert;
  alert.message = services_->desktop.localized("\n Snapshot Success.");
  alert.buttons = {"OK"};
  alert.style = platform::AlertStyle::Warning;
  services_->desktop.runAlert(alert);
  bool bothGone = files::removeItem(directoryRecord) && removeRecordIfOurs();
  log::system(bothGone ? "Delete plistPath / Imageplist File." : "Error when Deleting File.");
  log::system(removeFolder() ? " ## Delete temp" : " ## Error ");
}

// Used for a raw snapshot whose move failed for a reason other than a taken name, which has its
// own alert.
void SnapshotFlow::showNotSaved(const std::string& why) const {
  platform::AlertRequest alert;
  alert.message = services_->desktop.localized("The snapshot was not saved.");
  alert.informative = why;
  alert.buttons = {"OK"};
  alert.style = platform::AlertStyle::Critical;
  services_->desktop.runAlert(alert);
}

}  // namespace q58::server
