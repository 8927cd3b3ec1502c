#include "CardReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace q58::cardreader {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;  // MAX_UNITS has six digits
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

bool allowedRange(std::uint32_t first, std::uint32_t count) {
  if (count == 0) return first == 0;
  if (count == MARKTABLE_UNIT_COUNT) return first == MARKTABLE_FIRST_UNIT;
  return count == 1 && first >= FIRST_DATA_UNIT && first < MAX_UNITS;
}

bool devicePath(std::string_view path) {
  return path.starts_with("/dev/") && path.size() > 5 && path.find("/../") == std::string_view::npos &&
         !path.ends_with("/..") && path.find('\0') == std::string_view::npos;
}

bool writeAll(int out, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(out, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The device to read, opened: the fixed card name as it is, any other only when it is a
// removable whole disk. The checks are made on the device number before the device is
// opened, and the opened device must still be that number.
int openCard(const char* device, bool fixedName, const std::string& sysRoot) {
  struct stat before{};
  if (!fixedName) {
    if (::stat(device, &before) != 0) return -1;
    if (!S_ISBLK(before.st_mode) || !removableWholeDisk(sysRoot, before.st_rdev)) {
      errno = EPERM;
      return -2;
    }
  }
  int fd = ::open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fixedName) return fd;
  struct stat after{};
  if (::fstat(fd, &after) != 0 || !S_ISBLK(after.st_mode) || after.st_rdev != before.st_rdev) {
    ::close(fd);
    errno = EPERM;
    return -2;
  }
  return fd;
}

}  // namespace

std::optional<UnitRange> parseArguments(int argc, const char* const* argv) {
  if (argc != 3 && argc != 4) return std::nullopt;
  auto first = decimal(argv[1]);
  auto count = decimal(argv[2]);
  if (!first || !count || !allowedRange(*first, *count)) return std::nullopt;
  UnitRange range{*first, *count, std::nullopt};
  if (argc == 4) {
    if (*count == 0 || !devicePath(argv[3])) return std::nullopt;
    range.device = argv[3];
  }
  return range;
}

bool removableWholeDisk(const std::string& sysRoot, dev_t device) {
  std::error_code error;
  fs::path entry = fs::path(sysRoot) / "dev" / "block" /
                   (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  fs::path disk = fs::canonical(entry, error);
  if (error || !fs::is_directory(disk, error)) return false;
  if (fs::exists(disk / "partition", error)) return false;
  if (firstLine(disk / "removable") == "1") return true;
  // Card readers on USB often say they are fixed.
  for (const fs::path& part : disk)
    if (part.string().starts_with("usb")) return true;
  // A card in an MMC slot says so too; the slot's device tells an SD card from the
  // soldered eMMC disk some machines boot from.
  return disk.filename().string().starts_with("mmcblk") && firstLine(disk / "device" / "type") == "SD";
}

int run(int argc, const char* const* argv, const char* defaultDevice, int out, const std::string& sysRoot) {
  auto range = parseArguments(argc, argv);
  if (!range) {
    std::fprintf(stderr,
                 "usage: q58-card-reader FIRST_UNIT UNIT_COUNT [DEVICE] (\"8 2\", \"N 1\" with %u <= N < %u, or "
                 "\"0 0\")\n",
                 FIRST_DATA_UNIT, MAX_UNITS);
    return EXIT_REFUSED;
  }
  if (range->count == 0) return EXIT_COPIED;

  const bool fixedName = !range->device || *range->device == CARD_DEVICE;
  const char* device = range->device && !fixedName ? range->device->c_str() : defaultDevice;
  int fd = openCard(device, fixedName, sysRoot);
  if (fd == -2) {
    std::fprintf(stderr, "q58-card-reader: %s is no removable whole disk\n", device);
    return EXIT_REFUSED;
  }
  if (fd < 0) {
    std::fprintf(stderr, "q58-card-reader: %s: %s\n", device, std::strerror(errno));
    return EXIT_COPY_FAILED;
  }
  std::vector<unsigned char> buffer(1024 * 1024);
  std::uint64_t offset = range->first * UNIT_SIZE;
  std::uint64_t remaining = range->count * UNIT_SIZE;
  int status = EXIT_COPIED;
  while (remaining > 0) {
    size_t want = remaining < buffer.size() ? static_cast<size_t>(remaining) : buffer.size();
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "q58-card-reader: %s: %s\n", device,
                   n == 0 ? "ends before the units asked for" : std::strerror(errno));
      status = EXIT_COPY_FAILED;
      break;
    }
    if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) {
      status = EXIT_COPY_FAILED;
      break;
    }
    offset += static_cast<std::uint64_t>(n);
    remaining -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return status;
}

}  // namespace q58::cardreader
