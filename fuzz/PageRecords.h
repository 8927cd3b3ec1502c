#pragma once
// Pages of a raw recording built from compact records of a fuzz input, for the entry
// points that read pages (the playback engine, the route reader).
//
//   record      kind, resolution code, frame rate, body length n, then n body bytes
//     kind bits 0-1  0 main, 1 sub, 2 damaged head, 3 unknown stream type
//          bit 2     the data area after the body filled with the body's last byte (else
//                    zeros); neither fill makes a marker, so page after page of it makes
//                    a frame longer than its buffer
//          bits 3-5  the page written 1 to 8 times
//          bit 6     a gyro sample and a position sentence from the body
//          bit 7     the body at the end of the data area, so that it runs on into the
//                    next page of the stream
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "player/PageFormat.h"

namespace q58::fuzz {

using Page = std::array<std::uint8_t, player::PAGE_SIZE>;

constexpr std::size_t MAX_PAGES = 16;

inline std::vector<Page> readPages(InputReader& in) {
  std::vector<Page> pages;
  while (!in.empty() && pages.size() < MAX_PAGES) {
    const std::uint8_t kind = in.byte();
    const std::uint8_t resolution = in.byte();
    const std::uint8_t frameRate = in.byte();
    const auto body = in.bytes(in.byte());

    Page page{};
    std::uint8_t* area = page.data();
    const std::size_t at = kind & 128 ? player::PAGE_DATA_SIZE - body.size() : 0;
    if ((kind & 4) && !body.empty()) std::fill(area, area + player::PAGE_DATA_SIZE, body.back());
    std::copy(body.begin(), body.end(), area + at);
    std::uint8_t* table = page.data() + player::PAGE_DATA_SIZE;
    std::copy(player::SUBTABLE_HEAD.begin(), player::SUBTABLE_HEAD.end(), table + player::subtable::HEAD);
    switch (kind & 3) {
      case 0: table[player::subtable::STREAM_TYPE] = 0; break;
      case 1: table[player::subtable::STREAM_TYPE] = 1; break;
      case 2: table[player::subtable::HEAD + 3] = 0xa4; break;
      default: table[player::subtable::STREAM_TYPE] = static_cast<std::uint8_t>(2 + resolution % 254); break;
    }
    table[player::subtable::RESOLUTION] = resolution;
    table[player::subtable::FRAME_RATE] = frameRate;
    if (kind & 64) {
      table[player::subtable::GYRO_COUNT] = 1;
      table[player::subtable::POSITION_FLAG] = 1;
      std::copy_n(body.begin(), std::min<std::size_t>(body.size(), player::subtable::GYRO_SAMPLE_SIZE),
                  table + player::subtable::GYRO_BLOCK);
      std::copy_n(body.begin(), std::min(body.size(), player::subtable::POSITION_SIZE), table + player::subtable::POSITION);
    }
    const std::size_t copies = 1 + ((kind >> 3) & 7);
    for (std::size_t c = 0; c < copies && pages.size() < MAX_PAGES; ++c) pages.push_back(page);
  }
  return pages;
}

}  // namespace q58::fuzz
