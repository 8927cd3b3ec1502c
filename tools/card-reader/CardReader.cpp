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
  if (first == MARKTABLE_FIRST_UNIT && count == MARKTABLE_UNIT_COUNT) return true;
  // A run of data units, never reaching back below the first data unit or past the card.
  return count >= 1 && count <= MAX_RUN_UNITS && first >= FIRST_DATA_UNIT && first < MAX_UNITS &&
         count <= MAX_UNITS - first;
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

namespace {

// A folder others may change under root: writable by anyone but root, or not root's.
bool foldersOthersMayWrite(const struct stat& folder) {
  return folder.st_uid != 0 || (folder.st_mode & S_IWOTH) != 0 || ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0);
}

// The path taken component by component from "/", without following any link and through
// root's own folders only, as an O_PATH descriptor of its last component: nothing is
// opened for reading. -1 with errno, or -2 for a path through a folder others may write.
int pathHandle(const std::string& path) {
  int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") {
      ::close(folder);
      errno = EINVAL;
      return -2;
    }
    struct stat info{};
    if (::fstat(folder, &info) != 0 || foldersOthersMayWrite(info)) {
      ::close(folder);
      errno = EPERM;
      return -2;
    }
    const bool last = slash == std::string_view::npos;
    const int next = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    const int error = errno;
    ::close(folder);
    if (next < 0) {
      errno = error;
      return error == ENOTDIR ? -2 : -1;  // ENOTDIR: a link (or a file) where a folder was
    }
    if (last) return next;
    folder = next;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

int openCard(const char* device, bool fixedName, const std::string& sysRoot) {
  // The fixed name is root's (a udev rule may make it a link): it is followed. Any other
  // path is walked without links through root's folders.
  int handle = fixedName ? ::open(device, O_PATH | O_CLOEXEC) : pathHandle(device);
  if (handle < 0) return handle;
  struct stat checked{};
  const bool fixedFile = fixedName && ::fstat(handle, &checked) == 0 && S_ISREG(checked.st_mode);
  if (!fixedFile) {
    // Decided on what the handle names, the device number from the descriptor's own stat.
    if (::fstat(handle, &checked) != 0 || !S_ISBLK(checked.st_mode) ||
        (!fixedName && !removableWholeDisk(sysRoot, checked.st_rdev))) {
      ::close(handle);
      errno = EPERM;
      return -2;
    }
  }
  // Reopening the handle opens the very inode checked: a name swapped meanwhile is never
  // followed, and a FIFO or a character device is never opened at all.
  const std::string self = "/proc/self/fd/" + std::to_string(handle);
  const int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int error = errno;
  ::close(handle);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || opened.st_ino != checked.st_ino || opened.st_dev != checked.st_dev ||
      opened.st_mode != checked.st_mode || opened.st_rdev != checked.st_rdev) {
    ::close(fd);
    errno = EPERM;
    return -2;
  }
  // Reads of the disk block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int run(int argc, const char* const* argv, const char* defaultDevice, int out, const std::string& sysRoot) {
  auto range = parseArguments(argc, argv);
  if (!range) {
    std::fprintf(stderr,
                 "usage: q58-card-reader FIRST_UNIT UNIT_COUNT [DEVICE] (\"8 2\", \"N C\" with %u <= N, 1 <= C <= %u "
                 "and N + C <= %u, or \"0 0\")\n",
                 FIRST_DATA_UNIT, MAX_RUN_UNITS, MAX_UNITS);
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
