#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

  // A recording laid over several files (the card's units) goes on from one file into
  // the next: a frame can begin in one and end in the other. The pages of the file
  // before can stand below this file's first page, and those of the file after beyond
  // its end, so that a reading here completes the frames that cross either edge and
  // finds the key frame the first frames here refer to. They are asked for once, when a
  // reading first goes beyond the edge (or pagesStart() asks), and held in memory.
  enum class Side { Before, After };
  // Whole pages in file order: the last pages of the file before (Before) or the first
  // of the file after (After); empty when the file does not go on there.
  using NeighbourPages = std::function<std::vector<std::uint8_t>(Side)>;
  // ownStart: the offset of this file's first page.
  void setNeighbourPages(std::int64_t ownStart, NeighbourPages fetch);
  // Gives the pages of one side now, in place of asking for them.
  void attach(Side side, std::vector<std::uint8_t> pages);
  // Where the readable pages begin: the first page of the file before's pages held
  // below this file's first one, or that one. Asks for them the first time.
  std::int64_t pagesStart();
  // Whether pages of the file after stand beyond pagesEnd(); asks for them the first time.
  bool continuesAfter();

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

  struct Neighbour {
    std::vector<std::uint8_t> pages;
    bool asked = false;
  };
  Neighbour& neighbour(Side side);
  bool readAfter(std::uint8_t* page);
  bool readHeld(const std::vector<std::uint8_t>& pages, std::int64_t at, std::uint8_t* page);
  std::int64_t ownStart_ = 0;
  NeighbourPages fetch_;
  Neighbour before_, after_;
};

}  // namespace q58::player
