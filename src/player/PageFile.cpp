#include "player/PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/OpenFile.h"

namespace q58::player {

PageFile::~PageFile() { close(); }

namespace {

bool sameDevice(const struct stat& opened, const std::string& cardDevice) {
  struct stat device {};
  return !cardDevice.empty() && ::stat(cardDevice.c_str(), &device) == 0 && S_ISBLK(device.st_mode) &&
         S_ISBLK(opened.st_mode) && opened.st_rdev == device.st_rdev;
}

}  // namespace

bool PageFile::open(const std::string& path, const std::string& cardDevice, std::string* notPlayable) {
  close();
  offset_ = 0;
  // The shared opener never blocks (a FIFO without a writer cannot hold the open) and
  // checks the descriptor it reads; a device is taken only when it is the card itself.
  platform::OpenedFile opened;
  if (const platform::Status status =
          platform::openForReading(path, opened, platform::OpenAccept::RegularFileOrBlockDevice);
      !status.ok()) {
    if (notPlayable) *notPlayable = status.message();
    return false;
  }
  if (!S_ISREG(opened.info.st_mode) && !sameDevice(opened.info, cardDevice)) {
    if (notPlayable) *notPlayable = path + ": a device other than the card";
    return false;
  }
  fd_ = opened.fd.release();
  return true;
}

void PageFile::readAhead(std::int64_t offset, std::int64_t length) const {
  if (fd_ >= 0) ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

std::int64_t PageFile::pagesEnd() const {
  if (fd_ < 0) return 0;
  // A device has no size in its status; its end is where a seek to the end lands.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end <= 0) return 0;
  const std::int64_t pages =
      static_cast<std::int64_t>(end) / static_cast<std::int64_t>(PAGE_SIZE) * static_cast<std::int64_t>(PAGE_SIZE);
  return std::min(pages, end_.load());
}

void PageFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PageFile::setNeighbourPages(std::int64_t ownStart, NeighbourPages fetch) {
  ownStart_ = ownStart;
  fetch_ = std::move(fetch);
  before_ = {};
  after_ = {};
}

void PageFile::attach(Side side, std::vector<std::uint8_t> pages) {
  Neighbour& held = side == Side::Before ? before_ : after_;
  pages.resize(pages.size() / PAGE_SIZE * PAGE_SIZE);
  held.pages = std::move(pages);
  held.asked = true;
}

PageFile::Neighbour& PageFile::neighbour(Side side) {
  Neighbour& held = side == Side::Before ? before_ : after_;
  if (!held.asked) {
    held.asked = true;
    if (fetch_) attach(side, fetch_(side));
  }
  return held;
}

std::int64_t PageFile::pagesStart() {
  if (fd_ < 0) return ownStart_;
  return ownStart_ - static_cast<std::int64_t>(neighbour(Side::Before).pages.size());
}

bool PageFile::continuesAfter() { return fd_ >= 0 && !neighbour(Side::After).pages.empty(); }

bool PageFile::readHeld(const std::vector<std::uint8_t>& pages, std::int64_t at, std::uint8_t* page) {
  if (at < 0 || at > static_cast<std::int64_t>(pages.size()) - static_cast<std::int64_t>(PAGE_SIZE)) return false;
  ++pagesRead_;
  std::copy_n(pages.begin() + static_cast<std::ptrdiff_t>(at), PAGE_SIZE, page);
  offset_ += static_cast<std::int64_t>(PAGE_SIZE);
  if (observer_) observer_();
  return true;
}

bool PageFile::readAfter(std::uint8_t* page) {
  if (!fetch_ && after_.pages.empty()) return false;
  const std::int64_t end = pagesEnd();
  if (offset_ < end) return false;  // a page of this file that cannot be read
  return readHeld(neighbour(Side::After).pages, offset_ - end, page);
}

bool PageFile::readPage(std::uint8_t* page) {
  if (fd_ < 0) return false;
  // Below the first page: the file before's pages when it goes on into this one (a
  // recording file's lead-in is read as it is otherwise).
  if (offset_ < ownStart_ && (fetch_ || !before_.pages.empty())) {
    const std::vector<std::uint8_t>& held = neighbour(Side::Before).pages;
    if (!held.empty()) return readHeld(held, offset_ - (ownStart_ - static_cast<std::int64_t>(held.size())), page);
  }
  if (offset_ < 0) return false;
  if (offset_ > end_.load() - static_cast<std::int64_t>(PAGE_SIZE)) return readAfter(page);
  std::size_t got = 0;
  {
    ++pagesRead_;
    struct Observe {
      const std::function<void()>& observer;
      ~Observe() {
        if (observer) observer();
      }
    } observe{observer_};
    while (got < PAGE_SIZE) {
      const ssize_t n =
          ::pread(fd_, page + got, PAGE_SIZE - got, static_cast<off_t>(offset_) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == PAGE_SIZE) {
      offset_ += static_cast<std::int64_t>(PAGE_SIZE);
      return true;
    }
  }
  return readAfter(page);
}

}  // namespace q58::player
