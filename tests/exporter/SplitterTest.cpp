// Cutting an elementary stream into access units while it arrives in pieces of any size.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "exporter/StreamSplitter.h"

namespace q58::exporter::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An access unit: start code, NAL header byte, then bytes that hold no zero (so no start
// code) and end with a nonzero byte, with a second NAL unit inside when asked.
Bytes accessUnit(std::uint8_t header, std::size_t size, std::uint32_t seed, bool innerNal) {
  std::mt19937 random(seed);
  Bytes out{0, 0, 0, 1, header};
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(1 + random() % 255));
  if (innerNal) {
    const Bytes idr{0, 0, 0, 1, 0x65, 0x88, 0x42};  // an IDR slice ends no frame
    out.insert(out.begin() + 10, idr.begin(), idr.end());
  }
  return out;
}

Bytes timeRecord() {
  Bytes out{0, 0, 0, 3};
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(0x80 + i));
  return out;
}

Bytes audioRecord(std::size_t size) {
  Bytes out{0, 0, 0, 2};
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  return out;
}

struct Split {
  std::vector<Bytes> frames;
  std::vector<bool> keys;
};

Split splitInPieces(const Bytes& stream, std::size_t piece, std::size_t fillAtEnd = 0) {
  Split out;
  StreamSplitter splitter([&](std::span<const std::uint8_t> f, bool key) {
    out.frames.emplace_back(f.begin(), f.end());
    out.keys.push_back(key);
    return true;
  });
  Bytes all = stream;
  all.insert(all.end(), fillAtEnd, 0xff);
  for (std::size_t at = 0; at < all.size(); at += piece) {
    splitter.append(all.data() + at, std::min(piece, all.size() - at));
  }
  splitter.finish();
  return out;
}

struct Case {
  const char* name;
  std::size_t piece;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SplitterPieces : public testing::TestWithParam<Case> {};

// Time records before and inside frames, audio records after some, an IDR NAL inside a
// frame, the last frame with no marker after it and the page fill behind it: every frame
// comes out exactly as encoded, whatever the pieces, markers and records split by them.
TEST_P(SplitterPieces, HandsOnEveryFrameExactlyAsEncoded) {
  std::vector<Bytes> frames;
  Bytes stream = audioRecord(30);  // bytes before the first frame are not a frame
  for (int i = 0; i < 12; ++i) {
    const bool key = i % 4 == 0;
    Bytes frame = accessUnit(key ? 0x67 : (i % 2 ? 0x41 : 0x61), 100 + static_cast<std::size_t>(i) * 37,
                             static_cast<std::uint32_t>(i), i == 4);
    frames.push_back(frame);
    const Bytes t = timeRecord();
    stream.insert(stream.end(), t.begin(), t.end());
    if (i == 5) {
      // A time record in the middle of a frame's bytes: the frame goes on after it.
      stream.insert(stream.end(), frame.begin(), frame.begin() + 50);
      stream.insert(stream.end(), t.begin(), t.end());
      stream.insert(stream.end(), frame.begin() + 50, frame.end());
    } else {
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    if (i % 3 == 2 && i != 11) {
      const Bytes a = audioRecord(40);
      stream.insert(stream.end(), a.begin(), a.end());
    }
  }
  const Split split = splitInPieces(stream, GetParam().piece, 333);
  ASSERT_EQ(split.frames.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(split.frames[i], frames[i]);
    EXPECT_EQ(split.keys[i], i % 4 == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, SplitterPieces,
                         testing::Values(Case{"one byte", 1}, Case{"three bytes", 3}, Case{"seven bytes", 7},
                                         Case{"nineteen bytes", 19}, Case{"a page's data area", 15872}),
                         [](const auto& test) {
                           std::string n = test.param.name;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

TEST(Splitter, ZeroBytesBeforeTheNextMarkerAreNotPartOfTheFrame) {
  const Bytes first = accessUnit(0x67, 50, 1, false);
  const Bytes second = accessUnit(0x41, 50, 2, false);
  Bytes stream = first;
  stream.insert(stream.end(), {0, 0});  // a byte stream's trailing zeros
  stream.insert(stream.end(), second.begin(), second.end());
  const Split split = splitInPieces(stream, 5);
  ASSERT_EQ(split.frames.size(), 2u);
  EXPECT_EQ(split.frames[0], first);
  EXPECT_EQ(split.frames[1], second);
}

// A time record may cut any bytes in two, a marker's too: once it is gone the marker is
// whole again and counts, whatever the pieces.
TEST(Splitter, AMarkerCutByATimeRecordCountsOnceTheRecordIsGone) {
  const Bytes first = accessUnit(0x67, 60, 5, false);
  const Bytes second = accessUnit(0x41, 60, 6, false);
  const Bytes t = timeRecord();
  for (std::size_t cut : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(cut);
    // The next frame's start code cut by a record, and a record's marker cut by another.
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.begin() + static_cast<long>(cut));
    stream.insert(stream.end(), t.begin(), t.end());
    stream.insert(stream.end(), second.begin() + static_cast<long>(cut), second.begin() + 30);
    // (A record cut after its whole marker cannot be told from one that is not cut.)
    const auto markerCut = static_cast<long>(std::min<std::size_t>(cut, 3));
    stream.insert(stream.end(), t.begin(), t.begin() + markerCut);
    stream.insert(stream.end(), t.begin(), t.end());
    stream.insert(stream.end(), t.begin() + markerCut, t.end());
    stream.insert(stream.end(), second.begin() + 30, second.end());
    for (std::size_t piece : {1u, 3u, 64u, 4096u}) {
      SCOPED_TRACE(piece);
      const Split split = splitInPieces(stream, piece);
      ASSERT_EQ(split.frames.size(), 2u);
      EXPECT_EQ(split.frames[0], first);
      EXPECT_EQ(split.frames[1], second);
      EXPECT_EQ(split.keys, (std::vector<bool>{true, false}));
    }
  }
}

TEST(Splitter, AFrameLongerThanTheLimitIsDroppedAndTheNextOneKept) {
  Bytes stream = accessUnit(0x67, StreamSplitter::MAX_FRAME_SIZE + 100, 3, false);
  const Bytes next = accessUnit(0x67, 40, 4, false);
  stream.insert(stream.end(), next.begin(), next.end());
  std::vector<Bytes> frames;
  StreamSplitter splitter([&](std::span<const std::uint8_t> f, bool) {
    frames.emplace_back(f.begin(), f.end());
    return true;
  });
  for (std::size_t at = 0; at < stream.size(); at += 15872) {
    splitter.append(stream.data() + at, std::min<std::size_t>(15872, stream.size() - at));
  }
  splitter.finish();
  EXPECT_EQ(splitter.droppedFrames(), 1u);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], next);
}

}  // namespace
}  // namespace q58::exporter::test
