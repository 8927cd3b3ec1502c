// Recording backup: copyFile copies the recording named in vSource.plist where the user
// chooses; panel keeps the directory record both save dialogs take their target from.
#include <exception>

#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "server/Files.h"
#include "server/MyHTTPConnection.h"
#include "server/Requests.h"

namespace q58::server {

void MyHTTPConnection::panel(const std::string& directoryDidChange) {
  log::system("Directory Change.\n{}", directoryDidChange);
  std::vector<std::string> list{directoryDidChange};
  std::string record = documentsPath(files::DIR_PATH_PLIST);
  log::system("DirPath Data= \n{}", record);
  platform::writeStringList(record, list);
  log::system("@@DirPath\n{}", log::describe(list));
}

platform::DialogResult MyHTTPConnection::runSaveDialog(platform::SaveDialogRequest dialog) {
  dialog.folderChanged = [self = shared_from_this()](const std::string& folder) { self->panel(folder); };
  return services_->desktop.runSaveDialog(dialog);
}

std::optional<std::string> MyHTTPConnection::targetFolder(const platform::DialogResult& result) {
  std::vector<std::string> reported =
      platform::readStringList(documentsPath(files::DIR_PATH_PLIST)).value_or(std::vector<std::string>{});
  {
    std::lock_guard lock(fieldsMutex_);
    aryMyPath = reported;
  }
  if (!reported.empty()) return reported.front();
  // No dialog reported a folder: the chosen location's own folder is the target.
  if (result.path) return files::parentFolder(*result.path);
  return std::nullopt;
}

void MyHTTPConnection::showNameTaken(const std::string& destination) {
  platform::Desktop& desktop = services_->desktop;
  auto fillIn = [](std::string text, const std::string& value) {
    if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
    return text;
  };
  platform::AlertRequest alert;
  alert.message = fillIn(desktop.localized("“%s” already exists."), files::lastComponent(destination));
  alert.informative = fillIn(desktop.localized("Nothing was written to %s."), files::parentFolder(destination));
  alert.buttons = {"OK"};
  alert.style = platform::AlertStyle::Warning;
  desktop.runAlert(alert);
}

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

void MyHTTPConnection::copyFile() {
  try {
    log::system("Copy click.");
    std::string sourceRecord = documentsPath(files::SOURCE_PLIST);
    std::vector<std::string> recorded = platform::readStringList(sourceRecord).value_or(std::vector<std::string>{});
    {
      std::lock_guard lock(fieldsMutex_);
      plistPath = sourceRecord;
      arrayNowTs = recorded;
    }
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
    std::optional<std::string> start = platform::readFirstString(temporaryPath(files::FIXED_BACKUP_PLIST));
    log::system("FixedBackup= \n{}", files::printed(start));

    platform::SaveDialogRequest dialog;
    dialog.startFolder = start;
    dialog.proposedName = proposed;
    dialog.extension = "TS";
    dialog.nameLabel = "File Name";
    dialog.title = "File Backup";
    platform::DialogResult result = runSaveDialog(std::move(dialog));

    std::string directoryRecord = documentsPath(files::DIR_PATH_PLIST);
    if (!result.ok) {
      services_->backup->endWithoutCopy(false);
      log::system(files::removeItem(directoryRecord) ? "% Delete DirPath.plist" : "% Error when Deleting DirPath.plist");
      return;
    }

    std::string name = result.path ? files::lastComponent(*result.path) : proposed;
    log::system("Save TS=\n{}", name);
    std::optional<std::string> target = targetFolder(result);
    log::system("My path= \n{}", files::printed(target));
    if (!target) {
      services_->backup->endWithoutCopy(true);
      log::system("ts copy fail..");
      return;
    }
    std::vector<std::string> fixed{*target};
    platform::writeStringList(temporaryPath(files::FIXED_BACKUP_PLIST), fixed);
    log::system("FixedBackup at {}\n", log::describe(fixed));
    log::system("mfixPath= \n{}", *target);

    std::string destination = files::join(*target, name);
    if (files::exists(destination)) {
      services_->backup->endWithoutCopy(true);
      log::system("ts copy fail..");
      showNameTaken(destination);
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

void MyHTTPConnection::copyFinished(BackupCopier::State outcome, const std::string& destination) {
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
  bool bothGone = files::removeItem(documentsPath(files::SOURCE_PLIST)) &&
                  files::removeItem(documentsPath(files::DIR_PATH_PLIST));
  log::system(bothGone ? "Delete plistPath / dirPlistPath File." : "Error when Deleting File.");
}

}  // namespace q58::server
