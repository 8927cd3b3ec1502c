/*
 * Runs the save dialog and works out which folder the user ended in. run hooks panel to the
 * dialog, panel writes the folder it is told of to the directory record, and targetFolder reads
 * that record back, so targetFolder belongs after run and before the record is removed. A failed
 * write is logged and does not stop the dialog.
 */
#include "server/SaveDialogs.h"

#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "server/ConnectionServices.h"
#include "server/Files.h"

namespace q58::server {

void SaveDialogs::panel(const std::string& directoryDidChange) const {
  log::system("Directory Change.\n{}", directoryDidChange);
  std::vector<std::string> list{directoryDidChange};
  std::string record = services_->documentsPath(files::DIR_PATH_PLIST);
  log::system("DirPath Data= \n{}", record);
  // Unrecorded, the target is the chosen location's own folder, which the dialog reports.
  if (!platform::writeStringList(record, list)) log::system("DirPath not written: {}", record);
  log::system("@@DirPath\n{}", log::describe(list));
}

platform::DialogResult SaveDialogs::run(platform::SaveDialogRequest dialog) const {
  // The callback holds its own copy of this object, and with it a share of services_, so it does
  // not depend on the caller's SaveDialogs staying alive.
  dialog.folderChanged = [dialogs = *this](const std::string& folder) { dialogs.panel(folder); };
  return services_->desktop.runSaveDialog(dialog);
}

std::optional<std::string> SaveDialogs::targetFolder(const platform::DialogResult& result) const {
  std::vector<std::string> reported =
      platform::readStringList(services_->documentsPath(files::DIR_PATH_PLIST)).value_or(std::vector<std::string>{});
  if (!reported.empty()) return reported.front();
  // No dialog reported a folder: the chosen location's own folder is the target.
  if (result.path) return files::parentFolder(*result.path);
  return std::nullopt;
}

void SaveDialogs::showNameTaken(const std::string& destination) const {
  platform::Desktop& desktop = services_->desktop;
  auto fillIn = [](std::string text, const std::string& value) {
    // Just the first "%s" is filled in; a translation without one is shown unchanged.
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

}  // namespace q58::server
