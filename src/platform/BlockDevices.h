#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

namespace q58::platform {

// The whole-disk device a block device lies on, by the kernel's sysfs tree under sysRoot:
// for a partition (/dev/sdb1, /dev/mmcblk0p1) the disk it belongs to (/dev/sdb,
// /dev/mmcblk0); a whole disk stands for itself. None when device is no block device or
// sysfs does not know it.
// Thread: any.
std::optional<std::string> wholeDiskOf(const std::string& device, const std::string& sysRoot = "/sys");

// The same for a block device number.
std::optional<std::string> wholeDiskOfNumber(dev_t device, const std::string& sysRoot = "/sys");

}  // namespace q58::platform
