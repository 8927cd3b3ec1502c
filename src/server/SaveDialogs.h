#pragma once
#include <memory>
#include <optional>
#include <string>

#include "platform/Desktop.h"

namespace q58::server {

struct ConnectionServices;

// What the snapshot and backup flows share: their save dialog, with panel keeping the
// directory record (DirPath.plist) the target folder is taken from, and the alert for a
// name that is taken. Thread: main.
class SaveDialogs {
 public:
  explicit SaveDialogs(std::shared_ptr<const ConnectionServices> services) : services_(std::move(services)) {}

  // Shows the dialog with panel as its folder-change callback.
  platform::DialogResult run(platform::SaveDialogRequest dialog) const;
  // Directory-change callback of the dialog: keeps the directory record.
  void panel(const std::string& directoryDidChange) const;
  // After OK: the target folder is the directory record's first entry, else the folder of
  // the chosen location; none when neither is known.
  std::optional<std::string> targetFolder(const platform::DialogResult& result) const;
  // The dialogs never replace a file: when the chosen name is taken, an alert names it and
  // says that nothing was written.
  void showNameTaken(const std::string& destination) const;

 private:
  std::shared_ptr<const ConnectionServices> services_;
};

}  // namespace q58::server
