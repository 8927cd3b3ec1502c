#include "player/Continuity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/OpenFile.h"
#include "player/PageFormat.h"
#include "player/UnitCut.h"

namespace q58::player {

namespace {

constexpr auto PAGE = static_cast<std::int64_t>(PAGE_SIZE);

bool readPageAt(int fd, std::int64_t offset, std::uint8_t* page) {
  std::size_t got = 0;
  while (got < PAGE_SIZE) {
    const ssize_t n = ::pread(fd, page + got, PAGE_SIZE - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> serialIndexOf(const std::uint8_t* page) {
  if (classifyPage(page) == PageKind::Skipped) return std::nullopt;
  const std::uint8_t* field = subTableOf(page) + subtable::SERIAL_INDEX;
  return (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) | (std::uint32_t{field[2]} << 8) |
         std::uint32_t{field[3]};
}

std::optional<std::uint32_t> firstSerialIndex(int fd, std::int64_t size) {
  std::vector<std::uint8_t> page(PAGE_SIZE);
  for (std::int64_t offset = firstPageOffset(fileKindOf(fd, size)); offset + PAGE <= size; offset += PAGE) {
    if (!readPageAt(fd, offset, page.data())) return std::nullopt;
    if (const auto serial = serialIndexOf(page.data())) return serial;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> lastSerialIndex(int fd, std::int64_t size) {
  const std::int64_t first = firstPageOffset(fileKindOf(fd, size));
  // The cut needs every main page's sentence, in file order; the last stream page before
  // it is noted on the way.
  UnitCutFinder finder(first);
  std::vector<std::uint8_t> page(PAGE_SIZE);
  std::optional<std::uint32_t> last;
  for (std::int64_t offset = first; offset + PAGE <= size; offset += PAGE) {
    if (!readPageAt(fd, offset, page.data())) break;
    const PageKind kind = classifyPage(page.data());
    if (kind == PageKind::Skipped) continue;
    if (kind == PageKind::Main && !finder.visit(offset, page.data())) break;
    last = serialIndexOf(page.data());
  }
  return last;
}

bool continuesInto(int earlierFd, std::int64_t earlierSize, int laterFd, std::int64_t laterSize) {
  const auto next = firstSerialIndex(laterFd, laterSize);
  if (!next) return false;
  const auto last = lastSerialIndex(earlierFd, earlierSize);
  // The count wraps as a 32-bit number does.
  return last && static_cast<std::uint32_t>(*last + 1u) == *next;
}

bool continuesInto(const std::string& earlier, const std::string& later) {
  platform::OpenedFile a, b;
  if (!platform::openForReading(earlier, a).ok() || !platform::openForReading(later, b).ok()) return false;
  return continuesInto(a.fd.get(), a.info.st_size, b.fd.get(), b.info.st_size);
}

}  // namespace q58::player
