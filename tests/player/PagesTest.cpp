// Pages, markers and the forward and backward scans.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "SdRecording.h"
#include "platform/Log.h"
#include "player/FrameAssembler.h"
#include "player/PageFormat.h"
#include "PlayerTestSupport.h"

namespace q58::player {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given, so a test can write a stream as named markers with literal
// bytes between them.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes repeat(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// The five marker bytes belong to the frame they open: the expected frames below begin with them,
// and they count towards its length.
const Bytes I_HEAD{0x00, 0x00, 0x00, 0x01, 0x67};
const Bytes P_HEAD{0x00, 0x00, 0x00, 0x01, 0x41};
const Bytes P_HEAD_2{0x00, 0x00, 0x00, 0x01, 0x61};
// It shares its three zero bytes with the other markers, so a scan can tell them apart only from
// the fourth byte on. Most streams below end with it, because a frame is handed on only when a
// later marker closes it.
const Bytes AUDIO{0x00, 0x00, 0x00, 0x02};
const Bytes TIME = fixtures::timeRecord(1234);  // 00 00 00 03 and 16 bytes

// A data area: the bytes, then ff up to its size.
Bytes area(const Bytes& content) {
  Bytes out = content;
  // An area that is already full passes through unchanged, so padding twice does no harm. Longer
  // content would be cut here without notice; areasOf splits such a stream first.
  out.resize(PAGE_DATA_SIZE, 0xff);
  return out;
}

// A stream cut into data areas.
std::vector<Bytes> areasOf(const Bytes& stream) {
  std::vector<Bytes> areas;
  for (std::size_t at = 0; at < stream.size(); at += PAGE_DATA_SIZE) {
    // The last area may come out shorter than PAGE_DATA_SIZE. assemble pads it with ff before the
    // scan reads a whole area from the pointer.
    areas.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                       stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + PAGE_DATA_SIZE)));
  }
  return areas;
}

// Runs the forward scan over data areas and returns every frame handed on.
std::vector<Bytes> assemble(FrameAssembler& assembler, const std::vector<Bytes>& areas) {
  std::vector<Bytes> frames;
  for (const Bytes& a : areas) {
    // The caller's assembler is used for all areas, so an open frame or half a marker carries over
    // from one area to the next. The padded temporary lives until scan returns, which keeps its
    // pointer valid.
    assembler.scan(area(a).data(), [&](const std::uint8_t* frame, std::int32_t length) {
      // The bytes are copied out during the call, so the result does not depend on what the
      // assembler's buffer holds later.
      frames.emplace_back(frame, frame + length);
      return true;
    });
  }
  // A frame still open after the last area is not in the result.
  return frames;
}

TEST(PageFormat, AcceptsOnlyPagesWithTheHeadAndAStreamTypeOfZeroOrOne) {
  struct Case {
    bool head;
    std::uint8_t type;
    PageKind expected;
  } cases[] = {{true, 0, PageKind::Main}, {true, 1, PageKind::Sub}, {true, 2, PageKind::Skipped},
               {true, 0xff, PageKind::Skipped}, {false, 0, PageKind::Skipped}, {false, 1, PageKind::Skipped}};
  for (const Case& c : cases) {
    // The conversion to int makes the trace print the type as a number; a uint8_t would be
    // streamed as a character.
    SCOPED_TRACE(testing::Message() << "head " << c.head << " type " << int{c.type});
    fixtures::PageFields fields;
    fields.head = c.head;
    fields.streamType = c.type;
    EXPECT_EQ(classifyPage(fixtures::buildPage(fields, {}).data()), c.expected);
  }
  // A head differing in one byte is no head.
  Bytes page = fixtures::buildPage(fixtures::PageFields{}, {});
  // The offset lies past the data area: the head follows the data instead of leading the page.
  page[PAGE_DATA_SIZE + 3] = 0xa4;
  EXPECT_EQ(classifyPage(page.data()), PageKind::Skipped);
}

TEST(PageFormat, ResolutionCodesMapToPictureSizes) {
  const std::pair<int, PictureSize> listed[] = {{15, {1280, 720}}, {16, {1280, 720}}, {9, {640, 480}},
                                                {12, {640, 480}},  {10, {320, 240}},  {13, {320, 240}},
                                                {3, {352, 288}},   {7, {352, 288}},   {4, {176, 144}},
                                                {8, {176, 144}},   {11, {160, 120}},  {14, {160, 120}}};
  for (const auto& [code, size] : listed) {
    SCOPED_TRACE(code);
    // An assertion, not an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(pictureSizeForCode(static_cast<std::uint8_t>(code)));
    EXPECT_EQ(*pictureSizeForCode(static_cast<std::uint8_t>(code)), size);
  }
  // These are the gaps between the listed codes, the first code above them and the largest value a
  // byte can hold.
  for (int code : {0, 1, 2, 5, 6, 17, 255}) EXPECT_FALSE(pictureSizeForCode(static_cast<std::uint8_t>(code))) << code;
}

TEST(PageFormat, AFilesKindComesFromItsContentNeverItsName) {
  test::TempDir dir("kind");
  const fixtures::SdRecording& recording = test::smallRecording(12, 4);
  // Writes bytes at an offset of the file, keeping what it holds already.
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes, std::int64_t at) {
    const std::string path = dir.file(name);
    { std::ofstream create(path, std::ios::binary | std::ios::app); }
    // Opening for both reading and writing does not truncate, but it fails on a file that does not
    // exist. The append stream above creates the file first and leaves existing content alone.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    // Seeking past the end and writing there leaves a gap that reads as zeros, which forms the
    // empty lead-in of the recording cases.
    out.seekp(at);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  const std::int64_t leadIn = RECORDING_LEAD_IN;
  std::vector<std::uint8_t> threeUnits(3 * PAGES_PER_UNIT * PAGE_SIZE, 0);
  // Only whole copies of the recording are laid down; whatever is left at the end stays zero.
  for (std::size_t at = 0; at + recording.pages.size() <= threeUnits.size(); at += recording.pages.size()) {
    std::copy(recording.pages.begin(), recording.pages.end(), threeUnits.begin() + static_cast<std::ptrdiff_t>(at));
  }
  struct Case {
    const char* name;
    std::string path;
    FileKind expected;
  } cases[] = {
      {"a unit copied out under any name", test::writeChunkFile(dir, recording), FileKind::Chunk},
      {"a unit named as the player's chunk file", write("tmpVideo.sd", recording.pages, 0), FileKind::Chunk},
      {"a recording file named as the chunk file", write("tmpVideo2.sd", recording.pages, leadIn), FileKind::Recording},
      {"a recording file", test::writeRecordingFile(dir, "2014-05-01-16-30-00.sd", recording), FileKind::Recording},
      {"stray pages at the start of a lead-in", [&] {
         // Both writes go to the same name, so the file holds pages at byte 0 and again behind the
         // lead-in. The pages at the start must not turn it into a chunk.
         write("stray.sd", recording.pages, leadIn);
         return write("stray.sd", recording.pages, 0);
       }(), FileKind::Recording},
      {"three units joined into one file", write("joined.bin", threeUnits, 0), FileKind::Chunk},
      {"a file too short for a lead-in", write("short.sd", {1, 2, 3}, 0), FileKind::Chunk},
  };
  for (const Case& c : cases) EXPECT_EQ(fileKindOf(c.path), c.expected) << c.name;
  EXPECT_EQ(firstPageOffset(FileKind::Chunk), 0);
  // Written out as 32 * 1024 * 1024 instead of through RECORDING_LEAD_IN, so the expectation does
  // not follow a change of that constant.
  EXPECT_EQ(firstPageOffset(FileKind::Recording), 33554432);
}

// In the last case the time record starts 10 bytes before the page's end, so only 6 of its 16
// bytes after the marker fit. Were the other 10 skipped in the next page, they would swallow
// exactly the 5 marker bytes, bb and the 4 audio bytes, and the second frame would be lost.
TEST(FrameAssembler, HandsOnFramesByTheMarkerRules) {
  struct Case {
    const char* name;
    std::vector<Bytes> areas;
    std::vector<Bytes> frames;
  } cases[] = {
      {"a time record leaves its three zero bytes in the frame and drops the other 17",
       {cat({I_HEAD, {0x11, 0x22}, TIME, P_HEAD, {0x33}, AUDIO})},
       {cat({I_HEAD, {0x11, 0x22, 0x00, 0x00, 0x00}}), cat({P_HEAD, {0x33}})}},
      {"an audio record ends the frame without its zero bytes and is not stored",
       {cat({I_HEAD, {0x11}, AUDIO, {0x55, 0x55, 0x01, 0x67}, P_HEAD, {0x22}, AUDIO})},
       {cat({I_HEAD, {0x11}}), cat({P_HEAD, {0x22}})}},
      {"other start codes are content of the frame around them",
       {cat({I_HEAD, {0x11, 0x00, 0x00, 0x00, 0x01, 0x68, 0x22, 0x00, 0x00, 0x00, 0x01, 0x65, 0x33, 0x00, 0x00,
                      0x01, 0x41},
             AUDIO})},
       {cat({I_HEAD, {0x11, 0x00, 0x00, 0x00, 0x01, 0x68, 0x22, 0x00, 0x00, 0x00, 0x01, 0x65, 0x33, 0x00, 0x00,
                      0x01, 0x41}})}},
      {"both P-frame markers open a frame",
       {cat({P_HEAD_2, {0x44}, P_HEAD, {0x55}, AUDIO})},
       {cat({P_HEAD_2, {0x44}}), cat({P_HEAD, {0x55}})}},
      {"bytes before the first frame marker are never handed on",
       {cat({{0x12, 0x34}, TIME, {0x56}, AUDIO, {0x78}, I_HEAD, {0x9a}, AUDIO})},
       {cat({I_HEAD, {0x9a}})}},
      {"a marker split between two pages is found",
       {cat({repeat(0xaa, PAGE_DATA_SIZE - 3), {0x00, 0x00, 0x00}}), cat({{0x01, 0x67, 0x77}, AUDIO})},
       {cat({I_HEAD, {0x77}})}},
      {"a time record at a page's end does not skip into the next page",
       {cat({I_HEAD, repeat(0xaa, PAGE_DATA_SIZE - 5 - 10), {0x00, 0x00, 0x00, 0x03}, repeat(0x80, 6)}),
        cat({P_HEAD, {0xbb}, AUDIO})},
       {cat({I_HEAD, repeat(0xaa, PAGE_DATA_SIZE - 5 - 10), {0x00, 0x00, 0x00}}), cat({P_HEAD, {0xbb}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own assembler, so a frame left open by one cannot leak into the next.
    FrameAssembler assembler(StreamId::Main, MAIN_FRAME_BUFFER_SIZE);
    EXPECT_EQ(assemble(assembler, c.areas), c.frames);
  }
}

TEST(FrameAssembler, AFreshAssemblerKeepsTheFirstMarkerAndHandsNothingOn) {
  FrameAssembler assembler(StreamId::Main, MAIN_FRAME_BUFFER_SIZE);
  Bytes content = cat({P_HEAD, {0x12}});
  // Filling with 12 leaves area() no room to add ff, so the expected length is the whole area,
  // marker included.
  content.resize(PAGE_DATA_SIZE, 0x12);  // the frame goes on to the area's end
  EXPECT_TRUE(assemble(assembler, {content}).empty());
  EXPECT_EQ(assembler.kind(), FrameAssembler::RecordKind::PFrame);
  ASSERT_EQ(assembler.length(), static_cast<std::int32_t>(PAGE_DATA_SIZE));
  EXPECT_EQ(Bytes(assembler.buffer(), assembler.buffer() + 5), P_HEAD);
}

TEST(FrameAssembler, DropsAFrameLongerThanItsBufferAndSaysSo) {
  log::Capture capture;
  FrameAssembler assembler(StreamId::Sub, SUB_FRAME_BUFFER_SIZE);
  // The I-frame is 5 + 61440 + 5000 = 66445 bytes long and spans several areas. The P-frame behind
  // it shows that the assembler recovers at the next frame marker.
  const Bytes stream = cat({I_HEAD, repeat(0x55, SUB_FRAME_BUFFER_SIZE + 5000), P_HEAD, {0x22}, AUDIO});
  EXPECT_EQ(assemble(assembler, areasOf(stream)), std::vector<Bytes>{cat({P_HEAD, {0x22}})});
  // One oversized frame counts once, however many bytes arrive after the buffer is full.
  EXPECT_EQ(assembler.droppedFrames(), 1u);
  EXPECT_TRUE(capture.contains("sub frame longer than 61440 bytes dropped (1 in this reading)"));
}

TEST(FrameAssembler, AFrameOfExactlyTheBufferSizeIsKeptOneByteMoreIsDropped) {
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    FrameAssembler assembler(StreamId::Sub, SUB_FRAME_BUFFER_SIZE);
    // The marker's 5 bytes are taken off the filler, so the frame is exactly the buffer size plus
    // extra. With extra 0, the zero bytes of the closing audio marker arrive when the buffer is
    // already full and must not count as overflow.
    const Bytes frame = cat({I_HEAD, repeat(0x55, SUB_FRAME_BUFFER_SIZE - 5 + extra)});
    EXPECT_EQ(assemble(assembler, areasOf(cat({frame, AUDIO}))), extra == 0 ? std::vector<Bytes>{frame} : std::vector<Bytes>{});
    // extra doubles as the expected count: 0 dropped for the exact fit, 1 for one byte more.
    EXPECT_EQ(assembler.droppedFrames(), extra);
  }
}

TEST(BackwardScan, WindowsHoldTheBytesFromThePositionOnInFileOrder) {
  Bytes data = area(cat({{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}}));
  MarkerWindows windows;
  std::map<std::int32_t, std::array<std::uint8_t, 5>> seen;
  const bool whole = scanBackward(data.data(), windows, [&](std::int32_t p, const MarkerWindows& w) {
    // Indexing the map below creates a zero-filled entry for a position never visited, so a missed
    // visit fails the comparison.
    if (p <= 2) seen[p] = w.frameWindow();
    return true;
  });
  EXPECT_TRUE(whole);
  EXPECT_EQ(seen[0], (std::array<std::uint8_t, 5>{0x10, 0x11, 0x12, 0x13, 0x14}));
  EXPECT_EQ(seen[2], (std::array<std::uint8_t, 5>{0x12, 0x13, 0x14, 0x15, 0x16}));
}

TEST(BackwardScan, FindsEachMarkerAtItsFirstByteAlsoWhenSplitBetweenPages) {
  // In file order: page A ends 00 00; page B begins 00 01 67, then a time record, an
  // audio record and a P-frame.
  const Bytes pageA = area(cat({repeat(0xaa, PAGE_DATA_SIZE - 2), {0x00, 0x00}}));
  // Offsets in this page: the rest of the split marker at 0, the time record at 4, the audio
  // record at 24, 55 at 28 and the P-frame at 29.
  const Bytes pageB = area(cat({{0x00, 0x01, 0x67, 0x42}, TIME, AUDIO, {0x55}, P_HEAD_2, {0x99}}));
  MarkerWindows windows;
  std::vector<std::pair<char, std::int32_t>> found;
  auto visit = [&](char page) {
    // page is captured by value because the returned visitor outlives the call to visit; found
    // outlives both and is taken by reference.
    return [&found, page](std::int32_t p, const MarkerWindows& w) {
      switch (w.matchBackward()) {
        case Marker::IFrame: found.emplace_back(page, p); break;
        // The position is negated to tell a P-frame from an I-frame under the same page letter.
        // This works only for positions above 0.
        case Marker::PFrame: found.emplace_back(page, -p); break;
        case Marker::Pts: found.emplace_back('t', p); break;
        case Marker::Audio: found.emplace_back('a', p); break;
        case Marker::None: break;
      }
      return true;
    };
  };
  // The later page is scanned first with the same windows, which carry its first bytes 00 01 67
  // over to page A. Joined to the 00 00 at A's end they complete the marker, reported at
  // PAGE_DATA_SIZE - 2 in page A.
  scanBackward(pageB.data(), windows, visit('B'));
  scanBackward(pageA.data(), windows, visit('A'));
  const std::int32_t audioAt = 4 + 20;
  const std::int32_t pAt = audioAt + 4 + 1;
  // Listed in the order of discovery, from the end of page B towards its start and then into page
  // A: -29, 24, 4 and the split marker.
  const std::vector<std::pair<char, std::int32_t>> expected{
      {'B', -pAt}, {'a', audioAt}, {'t', 4}, {'A', static_cast<std::int32_t>(PAGE_DATA_SIZE - 2)}};
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace q58::player
