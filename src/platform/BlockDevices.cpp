#include "platform/BlockDevices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

namespace q58::platform {

namespace fs = std::filesystem;

std::optional<std::string> wholeDiskOf(const std::string& device, const std::string& sysRoot) {
  struct stat info{};
  if (device.empty() || ::stat(device.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
  return wholeDiskOfNumber(info.st_rdev, sysRoot);
}

std::optional<std::string> wholeDiskOfNumber(dev_t device, const std::string& sysRoot) {
  // /sys/dev/block/<major>:<minor> links to the device's folder; a partition's folder lies
  // inside its disk's and holds a "partition" file.
  std::error_code error;
  fs::path entry = fs::canonical(
      fs::path(sysRoot) / "dev" / "block" / (std::to_string(major(device)) + ":" + std::to_string(minor(device))),
      error);
  if (error) return std::nullopt;
  fs::path disk = fs::exists(entry / "partition", error) ? entry.parent_path() : entry;
  if (!fs::exists(disk / "dev", error)) return std::nullopt;  // no block device's folder
  return "/dev/" + disk.filename().string();
}

}  // namespace q58::platform
