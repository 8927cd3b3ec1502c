#include "player/PageFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace q58::player {

PageFile::~PageFile() { close(); }

bool PageFile::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  offset_ = 0;
  return fd_ >= 0;
}

void PageFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PageFile::readPage(std::uint8_t* page) {
  if (fd_ < 0 || offset_ < 0) return false;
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
