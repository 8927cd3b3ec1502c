#pragma once
#include <memory>
#include <string>

#include "server/BackupCopy.h"
#include "server/SaveDialogs.h"

namespace q58::server {

struct ConnectionServices;

// The backup flow: copyFile asks where the recording named in vSource.plist goes and
// starts its copy on the copier's thread; the outcome comes back to the main thread.
// Thread: main; it holds no state of its own between the two.
class BackupFlow : public std::enable_shared_from_this<BackupFlow> {
 public:
  explicit BackupFlow(std::shared_ptr<const ConnectionServices> services)
      : services_(services), dialogs_(std::move(services)) {}

  void copyFile();

 private:
  // Back on the main thread once the copy has ended.
  void copyFinished(BackupCopier::State outcome, const std::string& destination);

  std::shared_ptr<const ConnectionServices> services_;
  SaveDialogs dialogs_;
};

}  // namespace q58::server
