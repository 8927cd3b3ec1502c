#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "player/PageFormat.h"

namespace q58::player {

// A file of pages, read one whole page at a time from a current offset that the readings
// move forwards and backwards. A last piece shorter than a page is not a page: reading it
// reports the end of the file.
// Thread: the playback thread.
class PageFile {
 public:
  PageFile() = default;
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  // Opens a regular file, or the device cardDevice names (when given), for reading. The
  // open never waits: anything else (a FIFO, a directory, another device) is refused,
  // with the reason in notPlayable.
  bool open(const std::string& path, const std::string& cardDevice = {}, std::string* notPlayable = nullptr);
  void close();
  bool isOpen() const { return fd_ >= 0; }

  std::int64_t offset() const { return offset_; }
  // Asks the system to read length bytes from offset ahead, without waiting for them.
  void readAhead(std::int64_t offset, std::int64_t length) const;
  // Where the last whole page ends (or the end set by endAt); 0 when nothing is open.
  std::int64_t pagesEnd() const;
  // Ends the file's pages at offset: a unit cut short holds an older recording behind it,
  // which no reading may show. Thread: any (the index scan finds the cut).
  void endAt(std::int64_t offset) { end_ = offset; }
  void seek(std::int64_t offset) { offset_ = offset; }

  // Reads PAGE_SIZE bytes at the offset into page and moves the offset past them; false
  // (offset unchanged) when a whole page cannot be read there.
  bool readPage(std::uint8_t* page);

  // Pages read so far (whole or not). Thread: any.
  std::uint64_t pagesRead() const { return pagesRead_.load(); }
  // Called after every page read, on the reading thread; tests stop playback with it.
  void setReadObserver(std::function<void()> observer) { observer_ = std::move(observer); }

 private:
  int fd_ = -1;
  std::int64_t offset_ = 0;
  std::atomic<std::int64_t> end_{INT64_MAX};
  std::atomic<std::uint64_t> pagesRead_{0};
  std::function<void()> observer_;
};

}  // namespace q58::player
