/*
 * Opens a recording, tells its kind from its content and hands out its pages from large reads. The
 * constructor fixes the range from first_ to end_ once, and forEachPage reads within that range,
 * so data appended later is not visited. Reads use pread with explicit offsets and leave the
 * descriptor's own position alone.
 */
#include "exporter/RecordingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/OpenFile.h"
#include "player/PageFormat.h"

namespace q58::exporter {
namespace {

using player::PAGE_SIZE;

// Large reads keep the export as fast as a copy; 64 pages is 1 MiB.
constexpr std::size_t PAGES_PER_READ = 64;

std::string reason(int error) { return std::strerror(error); }

// Reads exactly size bytes at offset; false at the file's end. Errors throw.
bool readAt(int fd, const std::string& path, std::uint8_t* data, std::size_t size, std::int64_t offset) {
  std::size_t got = 0;
  // pread may return fewer bytes than asked for, so the loop goes on from where it stopped; a
  // signal only repeats the call.
  while (got < size) {
    const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ExportError("cannot read " + path + ": " + reason(errno));
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RecordingKind RecordingFile::kindOf(const std::string& path) {
  platform::OpenedFile opened;
  if (!platform::openForReading(path, opened).ok()) return RecordingKind::Sd;  // its reader reports why
  return kindOf(opened.fd.get(), static_cast<std::int64_t>(opened.info.st_size));
}

RecordingKind RecordingFile::kindOf(int fd, std::int64_t size) {
  // The transport-stream test has to come first: the second one only separates the two raw kinds
  // and would give such a file one of them.
  if (player::isTransportStream(fd, size)) return RecordingKind::Ts;
  return player::fileKindOf(fd, size) == player::FileKind::Chunk ? RecordingKind::Chunk : RecordingKind::Sd;
}

RecordingFile::RecordingFile(const std::string& path) : path_(path) {
  platform::OpenedFile opened;
  if (const platform::Status status = platform::openForReading(path, opened); !status.ok()) {
    throw ExportError(status.message());
  }
  fd_ = opened.fd.release();
  const struct stat& st = opened.info;
  mtime_ = st.st_mtim.tv_sec;
  kind_ = kindOf(fd_, st.st_size);
  // A transport stream is not divided into pages here: first_ stays 0 and end_ is the exact file
  // size.
  if (kind_ == RecordingKind::Ts) {
    end_ = st.st_size;
    return;
  }
  first_ = player::firstPageOffset(kind_ == RecordingKind::Chunk ? player::FileKind::Chunk : player::FileKind::Recording);
  // Rounds down to whole pages. With 16 KiB pages from offset 0, a file of 40000 bytes ends at
  // 32768. A file shorter than its lead-in counts as zero pages and is refused below.
  end_ = first_ + (std::max<std::int64_t>(st.st_size - first_, 0) / static_cast<std::int64_t>(PAGE_SIZE)) *
                      static_cast<std::int64_t>(PAGE_SIZE);
  // The destructor does not run for an object whose constructor throws, so the descriptor is
  // closed here.
  if (end_ <= first_) {
    ::close(fd_);
    throw ExportError(path + ": damaged recording (no pages)");
  }
  ::posix_fadvise(fd_, first_, end_ - first_, POSIX_FADV_SEQUENTIAL);
}

RecordingFile::~RecordingFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RecordingFile::forEachPage(const std::function<bool(const std::uint8_t*)>& visit,
                                const std::function<bool(std::int64_t)>& progress, std::int64_t from) const {
  std::vector<std::uint8_t> piece(PAGES_PER_READ * PAGE_SIZE);
  // from has to lie on a page boundary: each piece is then a whole number of pages, and the last
  // page visited does not run past the bytes read.
  for (std::int64_t at = std::max(first_, from); at < end_;) {
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), end_ - at));
    if (!readAt(fd_, path_, piece.data(), size, at)) {
      throw ExportError("cannot read " + path_ + ": the file became shorter while it was read");
    }
    for (std::size_t p = 0; p < size; p += PAGE_SIZE) {
      if (!visit(piece.data() + p)) return false;
    }
    at += static_cast<std::int64_t>(size);
    // The count runs from the first page, so it includes the pages skipped when from is further
    // on.
    if (progress && !progress(at - first_)) return false;
  }
  return true;
}

}  // namespace q58::exporter
