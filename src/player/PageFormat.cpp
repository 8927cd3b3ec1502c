/*
 * Tells what a page or a whole file holds from its bytes alone. A page is judged by its sub-table,
 * and the position readers give views into the caller's page buffer without copying. The file
 * checks build on this: they probe a few places with pread, so a descriptor shared with a reader
 * keeps its position. The overloads taking a path open the file, pass on the descriptor and size,
 * and close it on return.
 */
#include "player/PageFormat.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/OpenFile.h"

namespace q58::player {

PageKind classifyPage(const std::uint8_t* page) {
  const std::uint8_t* table = subTableOf(page);
  // The head is compared first, because the stream type byte means nothing in a page without it.
  if (!std::equal(SUBTABLE_HEAD.begin(), SUBTABLE_HEAD.end(), table + subtable::HEAD)) {
    return PageKind::Skipped;
  }
  switch (table[subtable::STREAM_TYPE]) {
    case 0: return PageKind::Main;
    case 1: return PageKind::Sub;
    default: return PageKind::Skipped;
  }
}

std::optional<std::string_view> positionTextOf(const std::uint8_t* page) {
  const std::uint8_t* table = subTableOf(page);
  if (table[subtable::POSITION_FLAG] == 0) return std::nullopt;
  const std::uint8_t* field = table + subtable::POSITION;
  // The search stops at the field's 160 bytes, so a missing zero byte cannot lead it into the rest
  // of the page.
  const void* zero = std::memchr(field, 0, subtable::POSITION_SIZE);
  if (!zero) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(field),
                          static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field));
}

std::optional<std::string_view> positionSentenceOf(const std::uint8_t* page) {
  const std::optional<std::string_view> text = positionTextOf(page);
  if (!text) return std::nullopt;
  const std::size_t at = text->find("$GPRMC,");
  if (at == std::string_view::npos) return std::nullopt;
  // Text before the sentence is dropped; whatever follows it, up to the zero byte, stays in the
  // view.
  return text->substr(at);
}

std::optional<PictureSize> pictureSizeForCode(std::uint8_t code) {
  switch (code) {
    case 15: case 16: return PictureSize{1280, 720};
    case 9: case 12: return PictureSize{640, 480};
    case 10: case 13: return PictureSize{320, 240};
    case 3: case 7: return PictureSize{352, 288};
    case 4: case 8: return PictureSize{176, 144};
    case 11: case 14: return PictureSize{160, 120};
    default: return std::nullopt;
  }
}

namespace {

bool streamPageAt(int fd, std::int64_t offset) {
  std::array<std::uint8_t, PAGE_SIZE> page;
  std::size_t got = 0;
  while (got < page.size()) {
    // pread may return fewer bytes than asked, so each turn goes on from what it has got.
    const ssize_t n = ::pread(fd, page.data() + got, page.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file: a partial page counts as no stream page, like a failed read.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return classifyPage(page.data()) != PageKind::Skipped;
}

}  // namespace

FileKind fileKindOf(int fd, std::int64_t size) {
  constexpr auto page = static_cast<std::int64_t>(PAGE_SIZE);
  if (size < RECORDING_LEAD_IN + page) return FileKind::Chunk;
  if (!streamPageAt(fd, 0)) return FileKind::Recording;
  // A long chunk file has stream pages on both sides of 33,554,432, so the page before that offset
  // decides.
  if (streamPageAt(fd, RECORDING_LEAD_IN) && !streamPageAt(fd, RECORDING_LEAD_IN - page)) return FileKind::Recording;
  return FileKind::Chunk;
}

FileKind fileKindOf(const std::string& path) {
  platform::OpenedFile opened;
  if (!platform::openForReading(path, opened).ok()) return FileKind::Recording;
  return fileKindOf(opened.fd.get(), opened.info.st_size);
}

bool isTransportStream(int fd, std::int64_t size) {
  // Only whole packets count: 1,000 bytes give 5, so 940 bytes are read; under 188 bytes give
  // none.
  const auto packets = std::min<std::int64_t>(size / static_cast<std::int64_t>(TS_PACKET_SIZE), TS_PACKETS_CHECKED);
  if (packets < 1) return false;
  std::array<std::uint8_t, TS_PACKET_SIZE * TS_PACKETS_CHECKED> head;
  const auto wanted = static_cast<std::size_t>(packets) * TS_PACKET_SIZE;
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t n = ::pread(fd, head.data() + got, wanted - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  for (std::size_t k = 0; k < static_cast<std::size_t>(packets); ++k) {
    if (head[k * TS_PACKET_SIZE] != 0x47) return false;
  }
  return true;
}

bool isTransportStream(const std::string& path) {
  platform::OpenedFile opened;
  if (!platform::openForReading(path, opened).ok()) return false;
  return isTransportStream(opened.fd.get(), opened.info.st_size);
}

std::array<std::uint8_t, 5> MarkerWindows::frameWindow() const {
  std::array<std::uint8_t, 5> out{};
  // The oldest byte in file order is the highest: 0x0000000167 gives 00 00 00 01 67.
  for (int i = 0; i < 5; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits_ >> (8 * (4 - i)));
  return out;
}

}  // namespace q58::player
