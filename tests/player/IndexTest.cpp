// The recording index: where every frame begins, found without decoding, and the key
// frame a seek lands on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include "PlayerTestSupport.h"
#include "player/FrameAssembler.h"
#include "player/RecordingIndex.h"

namespace q58::player::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns the fixture's record of where it placed each frame into the entries the index should hold.
// firstPage is the file offset of the stream's page 0: with 0, a frame placed in page 2 is
// expected at 2 * PAGE_SIZE, plus its offset inside that page. A negative firstPage shifts the
// list for a file that begins further into the recording.
std::vector<IndexedFrame> expectedFrames(const fixtures::SdStream& stream, std::int64_t firstPage) {
  std::vector<IndexedFrame> out;
  for (std::size_t i = 0; i < stream.frames.size(); ++i) {
    const fixtures::FramePlacement& placed = stream.placements[i];
    out.push_back({FramePosition{firstPage + placed.page * static_cast<std::int64_t>(PAGE_SIZE), placed.pageOffset},
                   stream.frames[i].key});
  }
  return out;
}

// Compares sizes first, so the loop can index both lists by the same number, then stops at the
// first frame that differs in place or kind. Reporting that one frame keeps a shift of a whole
// list readable.
testing::AssertionResult sameFrames(const std::vector<IndexedFrame>& found, const std::vector<IndexedFrame>& expected) {
  if (found.size() != expected.size()) {
    return testing::AssertionFailure() << "has " << found.size() << " frames, not " << expected.size();
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].position != expected[i].position || found[i].key != expected[i].key) {
      return testing::AssertionFailure() << "frame " << i << " at " << found[i].position.fileOffset << "+"
                                         << found[i].position.pageOffset << (found[i].key ? " key" : "")
                                         << ", expected " << expected[i].position.fileOffset << "+"
                                         << expected[i].position.pageOffset << (expected[i].key ? " key" : "");
    }
  }
  return testing::AssertionSuccess();
}

// Built beside playback: the same index as a scan on the caller's thread, handed over
// once complete; a scan told to stop gives none rather than a part of the recording.
TEST(IndexBuilder, BuildsTheWholeIndexOnItsOwnThreadOrNoneWhenStopped) {
  TempDir dir("index-builder");
  const fixtures::SdRecording& recording = smallRecording(90, 30);
  const std::string path = writeRecordingFile(dir, "a.sd", recording);
  struct Case {
    const char* name;
    bool keepGoing;
  };
  for (const Case& c : {Case{"complete", true}, Case{"stopped", false}}) {
    SCOPED_TRACE(c.name);
    // The callback may run on the builder's thread, so the count is atomic. handed is set before
    // the count goes up, and both are declared before the builder because its callbacks hold
    // references to them.
    std::atomic<int> builtCalls{0};
    const RecordingIndex* handed = nullptr;
    IndexBuilder builder(
        path, FileKind::Recording, [&] { return c.keepGoing; },
        [&](const RecordingIndex* index, std::chrono::milliseconds) {
          handed = index;
          ++builtCalls;
        });
    const RecordingIndex* built = builder.wait();
    // The callback is due exactly once in both cases. Counting the calls matters for the stopped
    // one, where handed is null whether the callback ran with null or never ran.
    EXPECT_EQ(builtCalls.load(), 1);
    EXPECT_EQ(handed, built);
    EXPECT_EQ(builder.ready(), built);
    if (!c.keepGoing) {
      EXPECT_EQ(built, nullptr);
      continue;
    }
    ASSERT_NE(built, nullptr);
    EXPECT_TRUE(sameFrames(built->main, expectedFrames(recording.main, RECORDING_LEAD_IN)));
    EXPECT_TRUE(sameFrames(built->sub, expectedFrames(recording.sub, RECORDING_LEAD_IN)));
    EXPECT_EQ(built->frameRate, 30);
  }
}

TEST(RecordingIndex, FindsEveryFrameOfBothStreamsInRecordingAndChunkFiles) {
  // 20 frames with a key frame interval of 100 leave only the first frame as a key, and 45 frames
  // at 30 a second give a duration of 1.5 seconds.
  struct Case {
    const char* name;
    int frames, gop;
    bool chunk;
  };
  for (const Case& c : {Case{"recording file", 90, 30, false}, Case{"chunk file", 45, 10, true},
                        Case{"one key frame", 20, 100, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("index");
    const fixtures::SdRecording& recording = smallRecording(c.frames, c.gop);
    const std::string path = c.chunk ? writeChunkFile(dir, recording) : writeRecordingFile(dir, "a.sd", recording);
    const FileKind kind = fileKindOf(path);
    std::vector<std::int64_t> mainPages;
    // The page callback sees main pages only, in file order, while the same pass still has to
    // index the sub stream.
    const auto index = buildRecordingIndex(path, kind, [&](std::int64_t offset, const std::uint8_t* page) {
      EXPECT_EQ(classifyPage(page), PageKind::Main);
      mainPages.push_back(offset);
    });
    ASSERT_TRUE(index);
    const std::int64_t first = firstPageOffset(kind);
    EXPECT_TRUE(sameFrames(index->main, expectedFrames(recording.main, first)));
    EXPECT_TRUE(sameFrames(index->sub, expectedFrames(recording.sub, first)));
    EXPECT_EQ(index->frameRate, 30);
    EXPECT_DOUBLE_EQ(index->duration(), c.frames / 30.0);
    EXPECT_FALSE(mainPages.empty());
    EXPECT_TRUE(std::is_sorted(mainPages.begin(), mainPages.end()));

    // The frames before a page are those whose marker begins before it.
    for (std::size_t i = 0; i < index->main.size(); ++i) {
      const FramePosition at = index->main[i].position;
      // Several frames can begin in one page, so these are bounds and not equalities. If frames 4
      // and 5 share a page, the count before that page is 4, which is at most 5, and the count
      // before the next page is at least 6, which is more than 5.
      EXPECT_LE(index->mainFramesBefore(at.fileOffset), static_cast<std::int64_t>(i));
      EXPECT_GT(index->mainFramesBefore(at.fileOffset + static_cast<std::int64_t>(PAGE_SIZE)),
                static_cast<std::int64_t>(i));
    }
  }
}

// Random stream bytes with markers, time records and audio records sprinkled in, many of
// them split between pages, laid out as pages of both streams: the index must find
// exactly the frames the forward reading assembles.
TEST(RecordingIndex, AgreesWithTheFrameAssemblerOnRandomStreams) {
  // Whole markers stand beside shorter and longer zero runs and lone zeros, which can join with
  // their neighbours: a single zero followed directly by 00 00 01 67 reads as the full 00 00 00 01
  // 67.
  const std::vector<Bytes> pieces = {
      {0x00, 0x00, 0x00, 0x01, 0x67}, {0x00, 0x00, 0x00, 0x01, 0x41}, {0x00, 0x00, 0x00, 0x01, 0x61},
      {0x00, 0x00, 0x00, 0x02},       {0x00, 0x00, 0x00, 0x03},       {0x00, 0x00, 0x00, 0x01, 0x65},
      {0x00, 0x00, 0x01, 0x67},       {0x00, 0x00, 0x00, 0x00, 0x01, 0x41}, {0x00}, {0x00, 0x00}};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    // The standard fixes this generator's sequence, and plain remainders are used instead of
    // library distributions, so a failing seed from the trace builds the same stream everywhere.
    std::mt19937 random(seed);
    std::vector<Bytes> data(2);
    for (Bytes& stream : data) {
      while (stream.size() < 24 * PAGE_DATA_SIZE) {
        const int gap = static_cast<int>(random() % 300);
        // About a quarter of the filler bytes are forced to zero, so that zero runs, and now and
        // then markers, also arise by chance.
        for (int i = 0; i < gap; ++i) stream.push_back(static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random() % 256));
        const Bytes& piece = pieces[random() % pieces.size()];
        stream.insert(stream.end(), piece.begin(), piece.end());
      }
    }
    // Pages: main and sub in a random order, with a few foreign pages.
    Bytes pages;
    std::size_t at[2] = {0, 0};
    fixtures::PageFields fields;
    fields.frameRate = 25;
    // Goes on while either stream has a full page of data left; a shorter rest is dropped. That
    // condition also makes the switch to the other stream below valid, since one of the two must
    // still have a page.
    while (at[0] + PAGE_DATA_SIZE <= data[0].size() || at[1] + PAGE_DATA_SIZE <= data[1].size()) {
      const int roll = static_cast<int>(random() % 10);
      int stream = roll < 6 ? 0 : 1;
      if (at[stream] + PAGE_DATA_SIZE > data[stream].size()) stream = 1 - stream;
      fields.streamType = static_cast<std::uint8_t>(stream);
      fields.head = roll != 9;
      const Bytes page = fixtures::buildPage(fields, std::span(data[stream]).subspan(at[stream], PAGE_DATA_SIZE));
      pages.insert(pages.end(), page.begin(), page.end());
      // A page without a head belongs to neither stream, so its bytes are not used up and come
      // again in a later page. An index that read such a page would see them twice.
      if (fields.head) at[stream] += PAGE_DATA_SIZE;
    }
    TempDir dir("index-random");
    fixtures::SdRecording recording;
    recording.pages = pages;
    const std::string path = writeRecordingFile(dir, "random.sd", recording);
    const auto index = buildRecordingIndex(path, FileKind::Recording);
    ASSERT_TRUE(index);

    for (int s = 0; s < 2; ++s) {
      const StreamId stream = s == 0 ? StreamId::Main : StreamId::Sub;
      FrameAssembler assembler(stream, 1 << 22);
      std::vector<bool> kinds;
      for (std::size_t p = 0; p < pages.size(); p += PAGE_SIZE) {
        const std::uint8_t* page = pages.data() + p;
        if (classifyPage(page) != (s == 0 ? PageKind::Main : PageKind::Sub)) continue;
        assembler.scan(page, [&](const std::uint8_t*, std::int32_t) {
          // The kind is read inside the callback, while the assembler still stands at the record
          // it hands on; after the scan it tells only of the record left open.
          kinds.push_back(assembler.kind() == FrameAssembler::RecordKind::IFrame);
          return true;
        });
      }
      const auto& found = s == 0 ? index->main : index->sub;
      // The last frame is never handed on: its end is not seen.
      const bool open = assembler.kind() == FrameAssembler::RecordKind::IFrame ||
                        assembler.kind() == FrameAssembler::RecordKind::PFrame;
      // With 12 frames handed on and a 13th still open, the index must hold 13. If a time or audio
      // record came last, it has already closed the final frame and nothing is added. Only the
      // handed frames have a kind to compare below.
      ASSERT_EQ(found.size(), kinds.size() + (open ? 1 : 0)) << "stream " << s;
      for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(found[i].key, kinds[i]) << "stream " << s << " frame " << i;
    }
  }
}

TEST(RecordingIndex, SeekPointsAreTheKeyFrameAtOrBeforeTheTime) {
  TempDir dir("index-seek");
  const fixtures::SdRecording& recording = smallRecording(100, 30);
  const auto index = buildRecordingIndex(writeRecordingFile(dir, "a.sd", recording), FileKind::Recording);
  ASSERT_TRUE(index);
  struct Case {
    double seconds;
    std::int64_t key;
  };
  // 100 frames at 30 a second have key frames 0, 30, 60 and 90. 1.99 seconds falls in frame 59 and
  // so lands on 30, while 99 seconds lies past the end and gives the last key frame.
  for (const Case& c : {Case{0, 0}, Case{0.5, 0}, Case{0.999, 0}, Case{1.0, 30}, Case{1.99, 30}, Case{2.0, 60},
                        Case{3.2, 90}, Case{99, 90}}) {
    SCOPED_TRACE(c.seconds);
    const auto point = index->seekPoint(c.seconds);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->mainNumber, c.key);
    EXPECT_EQ(point->mainKey, index->main[static_cast<std::size_t>(c.key)].position);
    // The sub stream's key frame of the same time, and the reading starts at the earlier.
    ASSERT_TRUE(point->subKey);
    // The same number serves both streams because the fixture's sub key frames fall on the main
    // ones' numbers.
    EXPECT_EQ(*point->subKey, index->sub[static_cast<std::size_t>(c.key)].position);
    EXPECT_EQ(point->startOffset, std::min(point->mainKey.fileOffset, point->subKey->fileOffset));
  }
  EXPECT_FALSE(RecordingIndex{}.seekPoint(1.0));
}

TEST(RecordingIndex, FilesThatAreNoRegularFileOrMissingGiveNone) {
  EXPECT_FALSE(buildRecordingIndex("/nonexistent/a.sd", FileKind::Recording));
  // A device can be opened and read without end, so a successful open is not enough to accept a
  // path.
  EXPECT_FALSE(buildRecordingIndex("/dev/zero", FileKind::Recording));
  TempDir dir("index-dir");
  EXPECT_FALSE(buildRecordingIndex(dir.path().string(), FileKind::Recording));
}

// One recording over three units: each unit's index holds the main frames whose marker
// lies in it, the one crossing an edge in the unit it begins in, so that together they
// hold every frame once, where it begins.
TEST(RecordingIndexUnits, TheUnitsOfOneRecordingIndexEachFrameOnce) {
  const SpanningRecording& span = spanningRecording();
  TempDir dir("index-units");
  const auto unitBytes = static_cast<std::int64_t>(PAGE_SIZE * PAGES_PER_UNIT);
  for (std::size_t u = 0; u < span.units.size(); ++u) {
    SCOPED_TRACE(u);
    const std::string path = dir.file("unit" + std::to_string(u));
    fixtures::SdRecording unit;
    unit.pages = span.units[u];
    testsupport::writeChunkFile(path, unit);
    const std::optional<RecordingIndex> index = buildRecordingIndex(path, FileKind::Chunk);
    ASSERT_TRUE(index);
    std::vector<IndexedFrame> expected;
    const auto [first, end] = span.unitFrames[u];
    // Moves the whole recording back by u units, so that this unit's first page is at offset 0.
    // For u = 1, a frame in page PAGES_PER_UNIT + 3 is expected at page 3, and one that began in
    // unit 0 gets a negative offset and is left out, even if its data runs on into this unit.
    for (const IndexedFrame& frame : expectedFrames(span.recording.main, -static_cast<std::int64_t>(u) * unitBytes)) {
      if (frame.position.fileOffset >= 0 && frame.position.fileOffset < unitBytes) expected.push_back(frame);
    }
    // Checks the filtered list against the fixture's own half-open frame range, so that a mistake
    // in the shift can't pass as a correct expectation.
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(end - first));
    EXPECT_TRUE(sameFrames(index->main, expected));
  }
}

}  // namespace
}  // namespace q58::player::test
