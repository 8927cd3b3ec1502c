#pragma once
#include <cstdint>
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
  void seek(std::int64_t offset) { offset_ = offset; }

  // Reads PAGE_SIZE bytes at the offset into page and moves the offset past them; false
  // (offset unchanged) when a whole page cannot be read there.
  bool readPage(std::uint8_t* page);

 private:
  int fd_ = -1;
  std::int64_t offset_ = 0;
};

}  // namespace q58::player
