// The forward reading: pages to frames, resolution, telemetry, pacing, skip, pause, end.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <numeric>

#include "PlayerTestSupport.h"
#include "player/PlaybackEngine.h"

namespace q58::player::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Half-open, so range(0, 40) is 0 to 39. from must not exceed to: a negative difference would turn
// into a huge size in the cast.
std::vector<int> range(int from, int to) {
  std::vector<int> out(static_cast<std::size_t>(to - from));
  std::iota(out.begin(), out.end(), from);
  return out;
}

// Members are built from top to bottom and destroyed in reverse, so clock exists before sink takes
// its address, and dir goes last, after the file that was opened in it. Tests steer the engine by
// writing to transport, before the reading or from a callback during it.
class EngineTest : public testing::Test {
 protected:
  // A reading that reaches the end of the file clears playVideo, so a test that plays a second
  // time has to set it again itself.
  void SetUp() override {
    transport.playVideo = true;
    transport.playDirect = PlayDirection::Play;
  }

  // Each call makes a fresh engine around the same members. What lasts from one reading to the
  // next is therefore the file's offset, the transport and what the sink has gathered, not the
  // state of an assembler.
  PlaybackEngine engine(FileKind kind = FileKind::Recording) {
    return PlaybackEngine({transport, sink, telemetry, clock}, kind);
  }

  // Opens the recording's pages as a ".sd" file.
  void open(const fixtures::SdRecording& recording, std::span<const std::uint8_t> leadIn = {}) {
    const std::string path = dir.file("recording.sd");
    fixtures::writeSdFile(path, recording, leadIn);
    // A failed ASSERT returns from this helper, not from the test that called it. Calling open
    // again rewrites the same file name, which the looping tests rely on.
    ASSERT_TRUE(file.open(path));
  }

  // Holds for recording files, whose pages begin after the lead-in. Given the number of pages it
  // yields the offset just past the last whole page.
  std::int64_t pageStart(std::int64_t page) const {
    return RECORDING_LEAD_IN + page * static_cast<std::int64_t>(PAGE_SIZE);
  }

  TempDir dir{"engine"};
  Transport transport;
  FakeClock clock;
  // The clock lets the sink stamp each handed frame with a time, which the pacing tests read from
  // HandedFrame::at.
  RecordingSink sink{nullptr, &clock};
  telemetry::TelemetryPairHolder telemetry;
  PageFile file;
};

TEST_F(EngineTest, HandsOnEveryFrameOfBothStreamsInOrderUntilTheFileEnds) {
  const fixtures::SdRecording& recording = smallRecording(40, 30);
  // Frames run across pages with pages of the other stream between.
  bool spansOtherStream = false;
  const auto& placed = recording.main.placements;
  for (std::size_t i = 0; i + 1 < placed.size(); ++i) {
    // Looks at the pages strictly between the starts of two neighbouring main frames. Two frames
    // that start on the same page or on adjacent pages leave this loop empty.
    for (std::int64_t p = placed[i].page + 1; p < placed[i + 1].page; ++p) {
      spansOtherStream |= classifyPage(recording.pages.data() + p * static_cast<std::int64_t>(PAGE_SIZE)) == PageKind::Sub;
    }
  }
  // A precondition on the fixture: without a sub page in between, the test could pass without ever
  // crossing from one stream to the other.
  ASSERT_TRUE(spansOtherStream);

  sink.identify(recording);
  open(recording);
  {  // A last piece shorter than a page is no page.
    // The inner block closes the stream, and so flushes the 1000 bytes, before the engine reads
    // the file.
    std::ofstream tail(dir.file("recording.sd"), std::ios::binary | std::ios::app);
    tail << std::string(1000, 'x');
  }
  engine().playVideo(file);

  // The last frame of each stream has no marker after it: the end of the file ends it.
  EXPECT_EQ(sink.numbers(StreamId::Main, true), range(0, 40));
  EXPECT_EQ(sink.numbers(StreamId::Sub, true), range(0, 40));
  // Reaching the end clears the play flag, whereas a pause leaves it set. That tells the two ways
  // a reading returns apart.
  EXPECT_FALSE(transport.playVideo);
  // The offset stops after the last whole page, so the 1000 trailing bytes do not move it.
  EXPECT_EQ(file.offset(), pageStart(static_cast<std::int64_t>(recording.pageCount())));
  for (const auto& [stream, size] : sink.sizes) {
    // The parentheses around PictureSize{176, 144} are needed: the preprocessor would otherwise
    // take the comma inside the braces as a separator between macro arguments.
    EXPECT_EQ(size, stream == StreamId::Main ? (PictureSize{176, 144}) : (PictureSize{160, 120}));
  }

  // The telemetry pair follows the main pages: the last one's sentence.
  const std::uint8_t* lastMain = nullptr;
  for (std::size_t p = 0; p < recording.pageCount(); ++p) {
    const std::uint8_t* page = recording.pages.data() + p * PAGE_SIZE;
    if (classifyPage(page) == PageKind::Main) lastMain = page;
  }
  ASSERT_NE(lastMain, nullptr);
  const auto pair = telemetry.GetGPSData_Analy();
  ASSERT_TRUE(pair);
  // The sentence is read from the page as a C string, so the comparison ends at its first zero
  // byte.
  EXPECT_EQ((*pair)[1], std::string(reinterpret_cast<const char*>(subTableOf(lastMain) + subtable::POSITION)));
}

TEST_F(EngineTest, ARecordingFileIsReadFromTheEndOfItsLeadInAndAChunkFileFromItsStart) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  // The decoy is not what the sink identifies, so a decoy frame that got through would upset the
  // expected run of 0 to 11.
  const fixtures::SdRecording& decoy = smallRecording(12, 4, 500);
  sink.identify(recording);
  open(recording, decoy.pages);  // pages the player must never see
  engine(FileKind::Recording).playVideo(file);
  EXPECT_EQ(sink.numbers(StreamId::Main, true), range(0, 12));

  // The sink gathers across readings. Without clearing it, the chunk file's 12 frames would be
  // added to the 12 already there.
  sink.frames.clear();
  const std::string chunk = writeChunkFile(dir, recording);
  PageFile chunkFile;
  ASSERT_TRUE(chunkFile.open(chunk));
  // The first reading ran to the end of its file and left this false.
  transport.playVideo = true;
  engine(FileKind::Chunk).playVideo(chunkFile);
  EXPECT_EQ(sink.numbers(StreamId::Main, true), range(0, 12));
  // No lead-in is added here: the reading starts at offset 0 and ends exactly PAGES_PER_UNIT pages
  // later.
  EXPECT_EQ(chunkFile.offset(), static_cast<std::int64_t>(PAGES_PER_UNIT * PAGE_SIZE));
}

TEST_F(EngineTest, AMarkerSplitBetweenPagesIsFoundAcrossPagesOfOtherStreams) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  sink.identify(recording);
  fixtures::PageWriter writer;
  // Codes 4 and 11 are listed ones, for 176x144 and 160x120.
  writer.fields(0).resolutionCode = 4;
  writer.fields(1).resolutionCode = 11;
  // Main page 1 ends with 00 00 of the I-frame's marker: fill it up with an audio record.
  const Bytes time = fixtures::timeRecord(0);
  // The audio record is 4 marker bytes plus its payload. With a data area of 15,872 bytes and a
  // time record of 20, the payload is 15,846, so the two records fill 15,870 bytes and leave room
  // for two bytes of the frame's marker.
  writer.append(0, fixtures::audioRecord(PAGE_DATA_SIZE - 4 - time.size() - 2, 1));
  writer.append(0, time);
  writer.append(0, recording.main.frames[0].bytes);  // its marker starts at 15,870
  // Between the two main pages: a sub page, a page of another stream type and a page
  // without a head, all full of ff that would break the marker if they were scanned.
  while (writer.pageCount() < 2) writer.append(1, fixtures::audioRecord(4000, 2));
  // The first of these has the head but stream type 2, the second has type 0 but no head. Each is
  // skipped for a different reason.
  writer.appendForeignPage(2, true, 0xff);
  writer.appendForeignPage(0, false, 0xff);
  for (int i = 1; i < 3; ++i) {
    writer.append(0, fixtures::timeRecord(static_cast<std::uint32_t>(i)));
    writer.append(0, recording.main.frames[static_cast<std::size_t>(i)].bytes);
  }
  // The audio marker ends frame 2 right behind its last byte, so whatever fills the rest of the
  // flushed page does not become part of the frame.
  writer.append(0, fixtures::audioRecord(10, 3));
  writer.flush(0);
  writer.flush(1);
  fixtures::SdRecording crafted;
  crafted.pages = writer.pages();
  ASSERT_EQ(classifyPage(crafted.pages.data()), PageKind::Main);
  // Proves that the split is where the test needs it. If a record's size changed, the marker could
  // end up whole on one page and the test would no longer check anything.
  ASSERT_EQ(Bytes(crafted.pages.begin() + PAGE_DATA_SIZE - 2, crafted.pages.begin() + PAGE_DATA_SIZE), (Bytes{0, 0}));

  open(crafted);
  engine().playVideo(file);
  // Frame 0 is the telling one: it is missing if the two zero bytes are forgotten while the three
  // pages in between go by.
  EXPECT_EQ(sink.numbers(StreamId::Main, true), (std::vector<int>{0, 1, 2}));
}

TEST_F(EngineTest, ListedResolutionCodesSizeTheirStreamBeforeItsDataOthersLeaveIt) {
  fixtures::PageWriter writer;
  // In order: main 1280x720, sub 640x480, main with the unlisted code 5, sub 160x120, main
  // 176x144.
  const std::pair<int, std::uint8_t> pages[] = {{0, 16}, {1, 9}, {0, 5}, {1, 14}, {0, 8}};
  for (const auto& [stream, code] : pages) {
    writer.fields(stream).resolutionCode = code;
    // A full data area for each entry sends its page out at once, so the pages stand in the file
    // in the order of the list and no flush is needed. The ff bytes hold no marker, so no frames
    // arise.
    writer.append(stream, Bytes(PAGE_DATA_SIZE, 0xff));
  }
  fixtures::SdRecording crafted;
  crafted.pages = writer.pages();
  open(crafted);
  engine().playVideo(file);
  // Five pages give four sizes. Code 5 reports nothing, and the main stream stays at 1280x720
  // until code 8 arrives.
  const std::vector<std::pair<StreamId, PictureSize>> expected{{StreamId::Main, {1280, 720}},
                                                               {StreamId::Sub, {640, 480}},
                                                               {StreamId::Sub, {160, 120}},
                                                               {StreamId::Main, {176, 144}}};
  EXPECT_EQ(sink.sizes, expected);
}

// The expected interval is 1 / (frame rate * rate): 30 frames a second at rate 2.0 gives 1/60 s,
// at rate 0.5 it gives 1/15 s. A rate of zero or below, or a frame rate of 0, means no waiting at
// all.
TEST_F(EngineTest, MainFramesArePacedByTheFrameRateTimesTheRate) {
  struct Case {
    double rate;
    std::uint8_t frameRate;  // 0: the pages say 0
    std::optional<double> interval;
  } cases[] = {{1.0, 30, 1.0 / 30}, {2.0, 30, 1.0 / 60}, {0.5, 30, 1.0 / 15},
               {0.0, 30, std::nullopt}, {-1.0, 30, std::nullopt}, {1.0, 0, std::nullopt}};
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " frame rate " << int{c.frameRate});
    // A new clock and sink for each case, so the sleeps and times of one case do not leak into the
    // next.
    FakeClock fresh;
    RecordingSink timed(nullptr, &fresh);
    fixtures::SdRecording copy = recording;
    if (c.frameRate == 0) {
      // The sub-table follows the page's data area, hence the two offsets added to the page's
      // start. The patch goes into a copy because smallRecording hands out a const reference.
      for (std::size_t p = 0; p < copy.pageCount(); ++p) copy.pages[p * PAGE_SIZE + PAGE_DATA_SIZE + subtable::FRAME_RATE] = 0;
    }
    open(copy);
    transport.playVideo = true;
    transport.rate = c.rate;
    PlaybackEngine({transport, timed, telemetry, fresh}, FileKind::Recording).playVideo(file);

    std::vector<PlaybackClock::TimePoint> shown;
    for (const HandedFrame& f : timed.frames) {
      if (f.stream == StreamId::Main) shown.push_back(f.at);
    }
    ASSERT_EQ(shown.size(), 12u);
    // Without an interval the engine must not sleep even once; a sleep of zero length would fail
    // here too.
    if (!c.interval) {
      EXPECT_TRUE(fresh.sleeps().empty());
      continue;
    }
    // Long waits are cut into slices, so that a command given during one is noticed soon. The
    // extra nanosecond allows for rounding.
    for (const auto& sleep : fresh.sleeps()) EXPECT_LE(sleep, PlaybackEngine::PACING_SLICE + 1ns);
    for (std::size_t i = 1; i < shown.size(); ++i) {
      const double gap = std::chrono::duration<double>(shown[i] - shown[i - 1]).count();
      // A frame may come at most a microsecond early but up to a millisecond late. At 1/30 s that
      // accepts gaps from about 33.332 to 34.333 ms.
      EXPECT_GE(gap, *c.interval - 1e-6);
      EXPECT_LE(gap, *c.interval + 1e-3);
    }
  }
}

// A clock whose sleeps all end 3 ms late, as a loaded desktop's may.
class LateClock final : public PlaybackClock {
 public:
  TimePoint now() override { return now_.load(); }
  // Time moves here and nowhere else: a sleep of 10 ms takes the clock 13 ms on.
  void sleepFor(Duration duration) override { now_ = now_.load() + duration + std::chrono::milliseconds(3); }

 private:
  std::atomic<TimePoint> now_{};
};

TEST_F(EngineTest, PacingKeepsTheFrameRateWhenSleepsEndLate) {
  const fixtures::SdRecording& recording = smallRecording(31, 10);
  open(recording);
  transport.rate = 1.0;
  LateClock late;
  RecordingSink timed(nullptr, &late);
  PlaybackEngine({transport, timed, telemetry, late}, FileKind::Recording).playVideo(file);

  std::vector<PlaybackClock::TimePoint> shown;
  for (const HandedFrame& f : timed.frames) {
    if (f.stream == StreamId::Main) shown.push_back(f.at);
  }
  ASSERT_EQ(shown.size(), 31u);
  // Each frame is due one interval after the one before was due: lateness does not add up.
  const double span = std::chrono::duration<double>(shown.back() - shown.front()).count();
  // 31 frames have 30 intervals between them, which is one second at 30 frames a second. If each
  // frame were timed from the late end of the previous wait, 30 waits would add at least 90 ms,
  // far outside the 4 ms allowed for a single late sleep.
  EXPECT_NEAR(span, 30.0 / 30, 0.004);
}

TEST_F(EngineTest, PacingGivesWayToACommandOrAStopAtOnce) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  sink.identify(recording);
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "pause");
    FakeClock fresh;
    RecordingSink timed(nullptr, &fresh);
    // The command arrives during the first sleep, which puts it in the middle of a wait.
    fresh.onSleep = [&](PlaybackClock::Duration) {
      if (stop) {
        transport.playVideo = false;
      } else {
        transport.playDirect = PlayDirection::Pause;
      }
    };
    open(recording);
    transport.playVideo = true;
    // The round before ended in a pause, so the direction has to be set back or the second reading
    // would begin paused.
    transport.playDirect = PlayDirection::Play;
    transport.rate = 0.001;  // 33 seconds a frame
    PlaybackEngine({transport, timed, telemetry, fresh}, FileKind::Recording).playVideo(file);
    // One sleep means the command was seen after the first slice. Had the engine waited out the
    // whole 33 seconds, there would be many slices.
    EXPECT_EQ(fresh.sleeps().size(), 1u);
    EXPECT_LE(fresh.sleeps().at(0), PlaybackEngine::PACING_SLICE + 1ns);
    // The frame whose wait was cut short is not decoded.
    EXPECT_TRUE(timed.numbers(StreamId::Main, false).empty());
    // A pause leaves playVideo set, a stop leaves it false: the engine changes neither on its way
    // out.
    EXPECT_EQ(transport.playVideo.load(), !stop);
  }
}

TEST_F(EngineTest, AForwardSkipDecodesTheNextFrameRatesWorthOfFramesUnseenAndUnpaced) {
  const fixtures::SdRecording& recording = smallRecording(60, 30);
  sink.identify(recording);
  open(recording);
  transport.playDirect = PlayDirection::ForwardSkip;
  engine().playVideo(file);

  std::vector<HandedFrame> mainFrames;
  for (const HandedFrame& f : sink.frames) {
    if (f.stream == StreamId::Main) mainFrames.push_back(f);
  }
  // Fatal on purpose, because frames 29 and 30 are indexed directly further down.
  ASSERT_EQ(mainFrames.size(), 60u);
  for (std::size_t i = 0; i < mainFrames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mainFrames[i].frame, static_cast<int>(i));
    // The pages say 30 frames a second, so frames 0 to 29 are decoded unseen and frame 30 is the
    // first one shown.
    EXPECT_EQ(mainFrames[i].show, i >= 30);
    if (i > 0 && i < 30) {
      EXPECT_EQ(mainFrames[i].at, mainFrames[0].at);  // no pacing while skipping
    }
  }
  // The clock moves again between the last hidden frame and the first shown one: pacing is back as
  // soon as the skip is over.
  EXPECT_GT(mainFrames[30].at, mainFrames[29].at);
  // Sub frames are shown again once the skip is over.
  EXPECT_FALSE(sink.frames.front().show);
  EXPECT_TRUE(sink.frames.back().show);
  // The engine itself turns the direction back to Play and leaves the counter at 0; no second
  // command is needed to end a skip.
  EXPECT_EQ(transport.playDirect.load(), PlayDirection::Play);
  EXPECT_EQ(transport.forwordFPS.load(), 0);
}

TEST_F(EngineTest, APauseEndsTheReadingAtThePageAndPlayResumesWithTheNextPagesFrames) {
  const fixtures::SdRecording& recording = smallRecording(60, 30);
  sink.identify(recording);
  open(recording);
  // Pauses from inside the hand-over of main frame 10. The engine still finishes the page it is
  // on, so frames after 10 may follow.
  sink.onFrame = [&](const HandedFrame& f) {
    if (f.stream == StreamId::Main && f.frame == 10) transport.playDirect = PlayDirection::Pause;
  };
  engine().playVideo(file);
  EXPECT_TRUE(transport.playVideo);
  const std::int64_t resumeAt = file.offset();
  // The offset must lie on a page boundary, since the next reading takes whole pages from there.
  ASSERT_EQ((resumeAt - RECORDING_LEAD_IN) % static_cast<std::int64_t>(PAGE_SIZE), 0);
  const std::vector<int> before = sink.numbers(StreamId::Main, true);
  // Frames 0 to 10 make 11, and back() further down needs a list that is not empty.
  ASSERT_GE(before.size(), 11u);

  sink.onFrame = nullptr;
  sink.frames.clear();
  transport.playDirect = PlayDirection::Play;
  // This is a new engine, so nothing half assembled survives from before the pause. It picks up
  // from the file's offset alone.
  engine().playVideo(file);
  // The first frame after the pause is the first whose marker lies at or after the
  // resume point; the frame cut by the pause is dropped.
  const std::int64_t resumePage = (resumeAt - RECORDING_LEAD_IN) / static_cast<std::int64_t>(PAGE_SIZE);
  int first = 0;
  while (recording.main.placements[static_cast<std::size_t>(first)].page < resumePage) ++first;
  // At least one frame is lost. If frame 12 was the last one shown, frame 13 began before the
  // resume page and was cut, so the reading goes on with 14 or later.
  EXPECT_GT(first, before.back() + 1);
  EXPECT_EQ(sink.numbers(StreamId::Main, true), range(first, 60));
}

}  // namespace
}  // namespace q58::player::test
