/*
 * Searches backwards from the end of the earlier file and forwards from the start of the later one
 * for the nearest stream page, then compares the serial indices of the two. Both searches move in
 * whole pages between bounds fixed when the files are opened, and a failed open or read gives
 * false.
 */
#include "player/Continuity.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/OpenFile.h"
#include "player/PageFormat.h"

namespace q58::player {
namespace {

std::uint32_t serialIndexOf(const std::uint8_t* page) {
  const std::uint8_t* at = subTableOf(page) + subtable::SERIAL_INDEX;
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would
  // overflow a signed int. Bytes 00 00 01 02 give 258.
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | static_cast<std::uint32_t>(at[3]);
}

bool readPage(int fd, std::int64_t offset, std::array<std::uint8_t, PAGE_SIZE>& page) {
  std::size_t got = 0;
  while (got < page.size()) {
    const ssize_t n = ::pread(fd, page.data() + got, page.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the page was full; page may then be partly overwritten.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

struct Pages {
  platform::OpenedFile file;
  std::int64_t first = 0;  // offset of the first page
  std::int64_t end = 0;    // end of the last whole page
};

std::optional<Pages> openPages(const std::string& path) {
  Pages p;
  if (!platform::openForReading(path, p.file).ok()) return std::nullopt;
  const std::int64_t size = p.file.info.st_size;
  p.first = firstPageOffset(fileKindOf(p.file.fd.get(), size));
  const auto page = static_cast<std::int64_t>(PAGE_SIZE);
  // The division drops a partial last page: two and a half pages after first give an end two pages
  // on. A file with nothing after first gets an empty range, so neither search reads from it.
  p.end = size > p.first ? p.first + (size - p.first) / page * page : p.first;
  return p;
}

}  // namespace

bool continuesInto(const std::string& earlier, const std::string& later) {
  const std::optional<Pages> a = openPages(earlier);
  const std::optional<Pages> b = openPages(later);
  if (!a || !b) return false;
  const auto pageSize = static_cast<std::int64_t>(PAGE_SIZE);
  std::array<std::uint8_t, PAGE_SIZE> page{};
  // The last unit of a recording is filled up behind its last page: look back for it.
  std::optional<std::uint32_t> last;
  for (std::int64_t at = a->end - pageSize; at >= a->first && !last; at -= pageSize) {
    if (!readPage(a->file.fd.get(), at, page)) return false;
    if (classifyPage(page.data()) != PageKind::Skipped) last = serialIndexOf(page.data());
  }
  std::optional<std::uint32_t> first;
  for (std::int64_t at = b->first; at < b->end && !first; at += pageSize) {
    if (!readPage(b->file.fd.get(), at, page)) return false;
    if (classifyPage(page.data()) != PageKind::Skipped) first = serialIndexOf(page.data());
  }
  // The sum is unsigned, so 0xFFFFFFFF is followed by 0. After 41 only 42 matches; a repeat or a
  // gap does not.
  return last && first && *first == *last + 1;
}

}  // namespace q58::player
