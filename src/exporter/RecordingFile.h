#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "exporter/ExportError.h"

namespace q58::exporter {

// What kind of recording a file is.
enum class RecordingKind {
  Sd,     // a ".sd" recording file: a 32 MiB lead-in, then pages
  Chunk,  // a card unit's chunk file: pages from the first byte
  Ts,     // a transport-stream recording
};

// The pages of a raw recording, read front to back in large pieces. Opening checks that
// the file exists, is a regular readable file and holds stream pages; anything else
// throws ExportError with a message for the user.
// Thread: one at a time.
class RecordingFile {
 public:
  explicit RecordingFile(const std::string& path);
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // The kind of the file a path names, by its content, never its name: a transport stream
  // by its packets' sync bytes; a raw recording by its first pages (a stream page at the
  // first byte makes a chunk file, a lead-in a recording file).
  static RecordingKind kindOf(const std::string& path);

  RecordingKind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::int64_t firstPage() const { return first_; }
  std::int64_t pagesEnd() const { return end_; }  // end of the last whole page
  std::int64_t modificationTime() const { return mtime_; }  // seconds since 1970, UTC

  // Calls visit(page) for every whole page from the first, in order, until visit returns
  // false or the pages end. A read error throws ExportError. progress(bytesRead) follows
  // each piece read; it returns false to stop (the result is then false).
  // from: the offset of the page to begin with, when not the first.
  bool forEachPage(const std::function<bool(const std::uint8_t* page)>& visit,
                   const std::function<bool(std::int64_t bytesRead)>& progress = {}, std::int64_t from = 0) const;

 private:
  std::string path_;
  int fd_ = -1;
  RecordingKind kind_ = RecordingKind::Sd;
  std::int64_t first_ = 0;
  std::int64_t end_ = 0;
  std::int64_t mtime_ = 0;
};

}  // namespace q58::exporter
