#include "player/PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace q58::player {

PageFile::~PageFile() { close(); }

namespace {

bool sameDevice(const struct stat& opened, const std::string& cardDevice) {
  struct stat device{};
  return !cardDevice.empty() && ::stat(cardDevice.c_str(), &device) == 0 &&
         (S_ISBLK(device.st_mode) || S_ISCHR(device.st_mode)) && opened.st_mode == device.st_mode &&
         opened.st_rdev == device.st_rdev;
}

}  // namespace

bool PageFile::open(const std::string& path, const std::string& cardDevice, std::string* notPlayable) {
  close();
  offset_ = 0;
  // Non-blocking, so that a FIFO without a writer cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (notPlayable) *notPlayable = std::strerror(errno);
    return false;
  }
  struct stat opened{};
  const char* refused = nullptr;
  if (::fstat(fd, &opened) != 0) {
    refused = "cannot examine it";
  } else if (S_ISDIR(opened.st_mode)) {
    refused = "a folder";
  } else if (!S_ISREG(opened.st_mode) && !sameDevice(opened, cardDevice)) {
    refused = "neither a regular file nor the card device";
  }
  if (refused != nullptr) {
    if (notPlayable) *notPlayable = refused;
    ::close(fd);
    return false;
  }
  // Reads of files and disks block as usual again.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
  return true;
}

void PageFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PageFile::readPage(std::uint8_t* page) {
  if (fd_ < 0 || offset_ < 0) return false;
  ++pagesRead_;
  struct Observe {
    const std::function<void()>& observer;
    ~Observe() {
      if (observer) observer();
    }
  } observe{observer_};
  std::size_t got = 0;
  while (got < PAGE_SIZE) {
    const ssize_t n = ::pread(fd_, page + got, PAGE_SIZE - got, static_cast<off_t>(offset_) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  offset_ += static_cast<std::int64_t>(PAGE_SIZE);
  return true;
}

}  // namespace q58::player
