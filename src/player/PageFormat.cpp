/*
 * Decides from a page's sub-table which stream it feeds, and maps resolution codes, paths and
 * marker bits to the values readers use.
 */
#include "player/PageFormat.h"

#include <algorithm>

namespace q58::player {

PageKind classifyPage(const std::uint8_t* page) {
  const std::uint8_t* table = subTableOf(page);
  // Without this head the type byte means nothing; GroupReader passes over Skipped pages and reads
  // on.
  if (!std::equal(SUBTABLE_HEAD.begin(), SUBTABLE_HEAD.end(), table + subtable::HEAD)) {
    return PageKind::Skipped;
  }
  switch (table[subtable::STREAM_TYPE]) {
    case 0: return PageKind::Main;
    case 1: return PageKind::Sub;
    default: return PageKind::Skipped;
  }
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

FileKind fileKindOf(std::string_view path) {
  // Matches anywhere in the path, so a directory name containing it also selects Chunk, whose
  // pages start at offset 0.
  return path.find("tmpVideo") != std::string_view::npos ? FileKind::Chunk : FileKind::Recording;
}

std::array<std::uint8_t, 5> MarkerWindows::frameWindow() const {
  std::array<std::uint8_t, 5> out{};
  // Top byte first, giving file order in either scan direction: 0x0000000167 yields 00 00 00 01
  // 67.
  for (int i = 0; i < 5; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits_ >> (8 * (4 - i)));
  return out;
}

}  // namespace q58::player
