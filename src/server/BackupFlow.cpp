#include "server/BackupFlow.h"

#include <exception>

#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "server/ConnectionServices.h"
#include "server/Files.h"
#include "server/Requests.h"

namespace q58::server {

namespace {

// The page sends three characters of its own, then the path as the browser sends it:
// spaces written "%20" by the page, other characters outside ASCII percent-escaped as
// UTF-8 by the browser. Escapes are decoded as the player commands decode theirs; a value
// that is no valid escaped UTF-8 (a lone "%" in a name) keeps its text, spaces decoded.
std::optional<std::string> backupSource(const std::vector<std::string>& recorded) {
  if (recorded.empty()) return std::nullopt;
  std::string rest = dropCharacters(recorded.front(), 3);
  if (rest.empty()) return std::nullopt;
  if (std::optional<std::string> decoded = percentDecode(rest)) return decoded;
  std::string source;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest.compare(i, 3, "%20") == 0) {
      source += ' ';
      i += 2;
    } else {
      source += rest[i];
    }
  }
  return source;
}

}  // namespace

void BackupFlow::copyFile() {
  try {
    log::system("Copy click.");
    std::string sourceRecord = services_->documentsPath(files::SOURCE_PLIST);
    std::vector<std::string> recorded = platform::readStringList(sourceRecord).value_or(std::vector<std::string>{});
    std::optional<std::string> source = backupSource(recorded);
    if (!source) {
      log::system("No recording named for backup.");
      return;
    }
    log::system("select TS= \n{}", *source);
    log::system(files::exists(*source) ? "TS File exist." : "TS File doesn't exist.");

    std::string proposed = files::lastComponent(*source);
    log::system("TS Filename=\n{}", proposed);
    // One backup at a time: the page keeps its button off while a copy runs.
    if (!services_->backup->beginChoosing(proposed)) {
      log::system("A backup is still being copied.");
      return;
    }
    std::optional<std::string> start = platform::readFirstString(services_->temporaryPath(files::FIXED_BACKUP_PLIST));
    log::system("FixedBackup= \n{}", files::printed(start));

    platform::SaveDialogRequest dialog;
    dialog.startFolder = start;
    dialog.proposedName = proposed;
    dialog.extension = "TS";
    dialog.nameLabel = "File Name";
    dialog.title = "File Backup";
    platform::DialogResult result = dialogs_.run(std::move(dialog));

    std::string directoryRecord = services_->documentsPath(files::DIR_PATH_PLIST);
    if (!result.ok) {
      services_->backup->endWithoutCopy(false);
      log::system(files::removeItem(directoryRecord) ? "% Delete DirPath.plist" : "% Error when Deleting DirPath.plist");
      return;
    }

    std::string name = result.path ? files::lastComponent(*result.path) : proposed;
    log::system("Save TS=\n{}", name);
    std::optional<std::string> target = dialogs_.targetFolder(result);
    log::system("My path= \n{}", files::printed(target));
    if (!target) {
      services_->backup->endWithoutCopy(true);
      log::system("ts copy fail..");
      return;
    }
    std::vector<std::string> fixed{*target};
    // Unrecorded, the next dialog starts in the platform's default folder.
    if (!platform::writeStringList(services_->temporaryPath(files::FIXED_BACKUP_PLIST), fixed))
      log::system("FixedBackup not written.");
    log::system("FixedBackup at {}\n", log::describe(fixed));
    log::system("mfixPath= \n{}", *target);

    std::string destination = files::join(*target, name);
    if (files::exists(destination)) {
      services_->backup->endWithoutCopy(true);
      log::system("ts copy fail..");
      dialogs_.showNameTaken(destination);
      return;
    }
    // Gigabytes to a slow stick take minutes: the copy runs on the copier's thread while
    // the window and the page go on, and the outcome comes back here.
    auto finished = [self = shared_from_this(), destination](BackupCopier::State outcome) {
      self->services_->desktop.post([self, destination, outcome] { self->copyFinished(outcome, destination); });
    };
    if (!services_->backup->start(*source, destination, finished)) log::system("ts copy fail..");
  } catch (const std::exception& error) {
    services_->backup->endWithoutCopy(true);
    log::system("\ncopyFile_Error:\n{}", error.what());
  }
}

void BackupFlow::copyFinished(BackupCopier::State outcome, const std::string& destination) {
  if (outcome == BackupCopier::State::Cancelled) log::system("Backup cancelled:\n{}", destination);
  if (outcome != BackupCopier::State::Done) {
    log::system("ts copy fail..");
    return;
  }
  log::system("ts copy ok.\n{}", destination);
  platform::AlertRequest alert;
  alert.message = services_->desktop.localized("\n File Backup Success.");
  alert.buttons = {"OK"};
  alert.style = platform::AlertStyle::Warning;
  services_->desktop.runAlert(alert);
  bool bothGone = files::removeItem(services_->documentsPath(files::SOURCE_PLIST)) &&
                  files::removeItem(services_->documentsPath(files::DIR_PATH_PLIST));
  log::system(bothGone ? "Delete plistPath / dirPlistPath File." : "Error when Deleting File.");
}

}  // namespace q58::server
