#include "player/Continuity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/OpenFile.h"
#include "player/PageFile.h"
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

std::optional<std::uint32_t> firstSerialIndex(const std::vector<std::uint8_t>& pages) {
  for (std::size_t at = 0; at + PAGE_SIZE <= pages.size(); at += PAGE_SIZE) {
    if (const auto serial = serialIndexOf(pages.data() + at)) return serial;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> lastSerialIndex(const std::vector<std::uint8_t>& pages) {
  for (std::size_t at = pages.size() / PAGE_SIZE * PAGE_SIZE; at >= PAGE_SIZE; at -= PAGE_SIZE) {
    if (const auto serial = serialIndexOf(pages.data() + at - PAGE_SIZE)) return serial;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> firstSerialIndex(PageFile& file, std::int64_t from, std::int64_t end) {
  const std::int64_t remembered = file.offset();
  std::vector<std::uint8_t> page(PAGE_SIZE);
  std::optional<std::uint32_t> serial;
  file.seek(from);
  while (!serial && file.offset() + PAGE <= end && file.readPage(page.data())) serial = serialIndexOf(page.data());
  file.seek(remembered);
  return serial;
}

std::optional<std::uint32_t> lastSerialIndex(PageFile& file, std::int64_t from, std::int64_t end) {
  const std::int64_t remembered = file.offset();
  std::vector<std::uint8_t> page(PAGE_SIZE);
  std::optional<std::uint32_t> serial;
  for (std::int64_t at = end / PAGE * PAGE - PAGE; !serial && at >= from; at -= PAGE) {
    file.seek(at);
    if (!file.readPage(page.data())) break;
    serial = serialIndexOf(page.data());
  }
  file.seek(remembered);
  return serial;
}

std::vector<std::uint8_t> firstPages(PageFile& file, std::int64_t from, std::int64_t end, std::size_t count) {
  const std::int64_t remembered = file.offset();
  std::vector<std::uint8_t> pages;
  pages.reserve(count * PAGE_SIZE);
  std::vector<std::uint8_t> page(PAGE_SIZE);
  file.seek(from);
  for (std::size_t n = 0; n < count && file.offset() + PAGE <= end && file.readPage(page.data()); ++n) {
    pages.insert(pages.end(), page.begin(), page.end());
  }
  file.seek(remembered);
  return pages;
}

std::vector<std::uint8_t> lastGroupPages(PageFile& file, std::int64_t from, std::int64_t end, std::size_t count) {
  const std::int64_t remembered = file.offset();
  // Read backwards until each stream's key frame marker has gone by; the windows carry
  // from page to page of a stream, so a marker split between pages is found too.
  PerStream<MarkerWindows> windows;
  PerStream<bool> found;
  std::vector<std::uint8_t> pages;  // last page first
  std::size_t withMainKey = 0;      // pages up to the main key frame's
  std::vector<std::uint8_t> page(PAGE_SIZE);
  std::int64_t at = end / PAGE * PAGE;
  for (std::size_t n = 0; n < count && !(found.main && found.sub) && at - PAGE >= from; ++n) {
    at -= PAGE;
    file.seek(at);
    if (!file.readPage(page.data())) break;
    pages.insert(pages.end(), page.begin(), page.end());
    const PageKind kind = classifyPage(page.data());
    if (kind == PageKind::Skipped) continue;
    const StreamId stream = kind == PageKind::Main ? StreamId::Main : StreamId::Sub;
    if (found[stream]) continue;
    scanBackward(page.data(), windows[stream], [&](std::int32_t, const MarkerWindows& w) {
      if (w.matchBackward() == Marker::IFrame) found[stream] = true;
      return !found[stream];
    });
    if (found.main && withMainKey == 0) withMainKey = pages.size();
  }
  file.seek(remembered);
  // Without the main stream's key frame the pages are of no use; without the sub
  // stream's, its first frames after the edge go without their references, as in a
  // recording of its own.
  if (!found.main) return {};
  if (!found.sub) pages.resize(withMainKey);
  std::vector<std::uint8_t> inOrder;
  inOrder.reserve(pages.size());
  for (std::size_t p = pages.size(); p >= PAGE_SIZE; p -= PAGE_SIZE) {
    inOrder.insert(inOrder.end(), pages.begin() + static_cast<std::ptrdiff_t>(p - PAGE_SIZE),
                   pages.begin() + static_cast<std::ptrdiff_t>(p));
  }
  return inOrder;
}

}  // namespace q58::player
