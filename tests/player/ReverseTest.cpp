// Reverse play: the backward search, the group rebuild, skip back, the ends, hand-over.
#include <gtest/gtest.h>

#include <thread>

#include "PlayerTestSupport.h"
#include "platform/Log.h"
#include "player/PlaybackEngine.h"
#include "player/SDFilePlayer.h"

namespace q58::player::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Returns count numbers falling by one from from: descending(7, 8) is 7, 6, 5, 4, 3, 2, 1, 0. A
// count of zero or less gives an empty list.
std::vector<int> descending(int from, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(from - i);
  return out;
}

// The byte offset at which a page starts. The base is RECORDING_LEAD_IN for a ".sd" file and 0 for
// a chunk file, whose pages begin at the first byte.
std::int64_t pageStart(std::int64_t base, std::int64_t page) { return base + page * static_cast<std::int64_t>(PAGE_SIZE); }

// The latest main frame whose marker lies in a page up to `page`.
int latestMainFrameUpTo(const fixtures::SdRecording& recording, std::int64_t page) {
  // Stays -1 when no main frame starts up to that page, so a caller's condition has to cope with
  // -1.
  int latest = -1;
  // Walks through the whole list without stopping early, so the highest frame number wins even if
  // the placements were not sorted by page.
  for (std::size_t f = 0; f < recording.main.placements.size(); ++f) {
    if (recording.main.placements[f].page <= page) latest = static_cast<int>(f);
  }
  return latest;
}

// A page from the second on, before the recording's last two, whose latest main frame
// satisfies wanted; -1 when there is none.
template <class Wanted>
std::int64_t startPage(const fixtures::SdRecording& recording, Wanted&& wanted) {
  // Two pages are left free at the end so that the callers can seek to page + 2 and still stand
  // inside the recording.
  for (std::int64_t page = 1; page + 2 < static_cast<std::int64_t>(recording.pageCount()); ++page) {
    if (wanted(latestMainFrameUpTo(recording, page))) return page;
  }
  return -1;
}

// Runs a PlaybackEngine on real files and a real decoder, with a clock that does not wait. The
// sink notes each frame by number and passes it to the decoder, whose pictures end up in the
// bridge; the tests compare the two records. They steer the engine through the shared transport,
// mostly from the sink's onFrame hook while a reading is running.
class ReverseTest : public testing::Test {
 protected:
  void SetUp() override {
    decoder.initFFMpeg();
    transport.playVideo = true;
    transport.playDirect = PlayDirection::Reverse;
  }

  // Builds a new engine on each call over the same transport, sink, telemetry and clock. What has
  // to survive from one call to the next must therefore lie in those or in the file; a test that
  // needs the engine's own state keeps one engine in a variable.
  PlaybackEngine engine(FileKind kind = FileKind::Recording) {
    return PlaybackEngine({transport, sink, telemetry, clock}, kind);
  }

  // Identifies the recording first, since the sink can number frames only by comparing them with
  // known bytes. The helper has to return void because ASSERT_TRUE leaves it with a plain return.
  void open(const fixtures::SdRecording& recording) {
    sink.identify(recording);
    ASSERT_TRUE(file.open(writeRecordingFile(dir, "r.sd", recording)));
  }

  // Every shown main picture is the frame the sink says and equals its forward decode.
  void expectPicturesMatch(const fixtures::SdRecording& recording) {
    // Decoded in recording order from the first frame, so the index into the reference is the
    // frame number.
    const auto reference = referenceDecode(recording.main.frames);
    const std::vector<int> shown = sink.numbers(StreamId::Main, true);
    const auto images = bridge.mainImages();
    // Pictures and shown frames are paired by position. A test that clears the sink's frames and
    // calls this again must clear the bridge too, or the counts drift apart.
    ASSERT_EQ(images.size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "shown frame " << shown[i]);
      // A frame the sink did not recognise is -1, which must not reach the index below.
      ASSERT_GE(shown[i], 0);
      EXPECT_EQ(frameNumberOf(images[i]), shown[i]);
      // The limit is a mean difference per RGB byte. A P-frame decoded against the wrong group is
      // meant to exceed it, and so do pictures of different sizes, for which pictureDifference
      // returns a large value.
      EXPECT_LT(pictureDifference(images[i], reference[static_cast<std::size_t>(shown[i])]), 1.0);
    }
  }

  TempDir dir{"reverse"};
  // The order of these members matters: the decoder is built on the bridge, and the sink holds
  // pointers to the decoder and the clock, so each is declared after what it uses and destroyed
  // before it.
  RecordingBridge bridge;
  FrameDecoder decoder{bridge};
  Transport transport;
  FakeClock clock;
  RecordingSink sink{&decoder, &clock};
  telemetry::TelemetryPairHolder telemetry;
  PageFile file;
};

TEST_F(ReverseTest, ShowsEachFrameLatestFirstEachRebuiltFromItsGroup) {
  const fixtures::SdRecording& recording = smallRecording(150, 4);
  open(recording);
  // Start behind a page whose latest main frame is the last P-frame of its group.
  const std::int64_t page = startPage(recording, [](int latest) { return latest >= 40 && latest % 4 == 3; });
  ASSERT_GE(page, 0);
  // The expected run of numbers starts here. With groups of 4, a frame such as 43 is the last
  // P-frame of the group 40 to 43.
  const int first = latestMainFrameUpTo(recording, page);
  file.seek(pageStart(RECORDING_LEAD_IN, page + 2));  // the first step back reads `page`

  engine().backtrackVideo(file);
  EXPECT_FALSE(transport.playVideo);  // the start of the recording was reached
  const std::vector<int> shown = sink.numbers(StreamId::Main, true);
  // Eight pictures are at least two groups, so the step from one group into the one before is
  // covered as well.
  ASSERT_GE(shown.size(), 8u);
  // P3, P2, P1, I of each group, down to where a search found no earlier group.
  EXPECT_EQ(shown, descending(first, static_cast<int>(shown.size())));
  expectPicturesMatch(recording);

  // A P-frame is rebuilt by decoding its group from the I-frame: P3 takes four decodes.
  std::vector<int> decodedBeforeFirstShown;
  // Collects the main frames handed over up to and including the first one shown; the frames
  // before it were decoded only as references.
  for (const HandedFrame& f : sink.frames) {
    if (f.stream != StreamId::Main) continue;
    decodedBeforeFirstShown.push_back(f.frame);
    if (f.show) break;
  }
  // If first is 43, the decoder must have received 40, 41, 42 and 43, in that order, with only 43
  // shown.
  EXPECT_EQ(decodedBeforeFirstShown, (std::vector<int>{first - 3, first - 2, first - 1, first}));
}

TEST_F(ReverseTest, ASkipBackPassesOverOneSecondOfMainFramesThenPlaysInReverse) {
  const fixtures::SdRecording& recording = smallRecording(120, 30);
  open(recording);
  // Starting at frame 80 or later leaves at least 50 frames below the 30 that are skipped, enough
  // for the five pictures wanted.
  const std::int64_t page = startPage(recording, [](int latest) { return latest >= 80; });
  ASSERT_GE(page, 0);
  const int first = latestMainFrameUpTo(recording, page);
  file.seek(pageStart(RECORDING_LEAD_IN, page + 2));
  transport.playDirect = PlayDirection::BackwardSkip;
  int shownSoFar = 0;
  sink.onFrame = [&](const HandedFrame& f) {
    // The counter moves only for main frames that are shown, because the && stops before the
    // increment otherwise. The fifth such picture sets the pause that ends the reading.
    if (f.stream == StreamId::Main && f.show && ++shownSoFar == 5) transport.playDirect = PlayDirection::Pause;
  };

  engine().backtrackVideo(file);
  // A pause makes the reading return without ending playback, unlike reaching the start of the
  // recording.
  EXPECT_TRUE(transport.playVideo);
  // The count of skipped frames must be back at zero, or the next skip would not start from a full
  // second.
  EXPECT_EQ(transport.backwordFPS.load(), 0);
  // Thirty frames passed over unseen, then reverse play from the one before them.
  EXPECT_EQ(sink.numbers(StreamId::Main, true), descending(first - 30, 5));
  expectPicturesMatch(recording);
}

TEST_F(ReverseTest, ASkipBackHandsOverToReversePlay) {
  const fixtures::SdRecording& recording = smallRecording(120, 30);
  open(recording);
  file.seek(pageStart(RECORDING_LEAD_IN, static_cast<std::int64_t>(recording.pageCount())));
  transport.playDirect = PlayDirection::BackwardSkip;
  // Empty until the first main picture is shown, so the hook stores the direction once and later
  // pictures do not overwrite it.
  std::optional<PlayDirection> directionAtFirstShow;
  sink.onFrame = [&](const HandedFrame& f) {
    if (f.stream == StreamId::Main && f.show && !directionAtFirstShow) {
      directionAtFirstShow = transport.playDirect.load();
    }
  };
  engine().backtrackVideo(file);
  // The test sets BackwardSkip and nothing else, so Reverse here shows that the engine itself
  // changed the direction before the first picture.
  EXPECT_EQ(directionAtFirstShow, PlayDirection::Reverse);
  EXPECT_EQ(transport.playDirect.load(), PlayDirection::Reverse);
}

TEST_F(ReverseTest, EndsAtOnceNearTheLowerBoundOrWithoutAnEarlierKeyFrame) {
  // A step back goes two pages down from the offset. From page 2 that would be page 0, which
  // reverse play does not read, and from page 1 it would lie before the recording. In the third
  // case the group length of 300 exceeds the 60 frames, so frame 0 is the only key frame.
  struct Case {
    const char* name;
    int frames, gop;
    std::int64_t position;  // page whose start the offset stands at
  } cases[] = {{"within the first two pages", 60, 4, 2},
               {"within the first page", 60, 4, 1},
               {"no key frame after the first page", 60, 300, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the cases, so frames left by an earlier one would spoil the check
    // for an empty list.
    sink.frames.clear();
    const fixtures::SdRecording& recording = smallRecording(c.frames, c.gop);
    ASSERT_GT(static_cast<std::int64_t>(recording.pageCount()), c.position);
    open(recording);
    file.seek(pageStart(RECORDING_LEAD_IN, c.position));
    // The case before ended playback and left this false.
    transport.playVideo = true;
    engine().backtrackVideo(file);
    EXPECT_FALSE(transport.playVideo);
    EXPECT_TRUE(sink.numbers(StreamId::Main, true).empty());
  }
}

TEST_F(ReverseTest, AKeyFrameMarkerSplitBetweenPagesIsFoundBySearchAndScan) {
  const fixtures::SdRecording& source = smallRecording(12, 4);
  // The frames come from source, and the crafted recording below gets only its pages filled in, so
  // frame numbers and reference pictures are both taken from source.
  sink.identify(source);
  const Bytes time = fixtures::timeRecord(0);
  fixtures::PageWriter writer;
  writer.fields(0).resolutionCode = 4;
  writer.fields(0).frameRate = 30;
  writer.fields(1).resolutionCode = 11;
  // Writes the given sub frames, each behind a time record, and fills the rest of the page with
  // audio so that the page is completed at a known place among the main pages.
  auto subFrames = [&](std::size_t from, std::size_t to) {
    for (std::size_t f = from; f < to; ++f) {
      writer.append(1, time);
      writer.append(1, source.sub.frames[f].bytes);
    }
    // An audio record takes four bytes more than the length passed in, hence the - 4. With 10,000
    // bytes pending in a page of 15,872, the filler is 5,868 long and takes 5,872.
    writer.append(1, fixtures::audioRecord(PAGE_DATA_SIZE - writer.pendingSize(1) - 4, 3));
  };
  writer.appendForeignPage(2);  // page 0, never read backwards
  subFrames(0, 8);              // page 1
  // Main page 2: group 0, then the marker of frame 4 starting at 15,870.
  writer.append(0, fixtures::audioRecord(100, 1));
  for (std::size_t f = 0; f < 4; ++f) {
    writer.append(0, time);
    // Has to stand between the time record and the frame, so that the noted position is that of
    // the frame's marker and not of the time record.
    writer.markNext(0, f);
    writer.append(0, source.main.frames[f].bytes);
  }
  // Leaves room for exactly one time record and two more bytes, so the marker of frame 4 starts
  // two bytes before the end of the page data.
  writer.append(0, fixtures::audioRecord(PAGE_DATA_SIZE - writer.pendingSize(0) - 4 - time.size() - 2, 2));
  writer.append(0, time);
  writer.markNext(0, 4);
  // Two bytes complete page 2; the rest of the marker follows in the next page of the main stream,
  // with a sub page in between.
  writer.append(0, Bytes(source.main.frames[4].bytes.begin(), source.main.frames[4].bytes.begin() + 2));
  ASSERT_EQ(writer.pageCount(), 3u);
  subFrames(8, 12);  // page 3, between the two halves of the marker
  // Main page 4: the rest of frame 4, frames 5 to 7; page 5 is never read.
  writer.append(0, Bytes(source.main.frames[4].bytes.begin() + 2, source.main.frames[4].bytes.end()));
  for (std::size_t f = 5; f < 8; ++f) {
    writer.append(0, time);
    writer.markNext(0, f);
    writer.append(0, source.main.frames[f].bytes);
  }
  // Longer than a page's data, so it completes page 4 and spills into page 5, which the flush then
  // writes out. A search from the end of the file steps back two pages and so begins at page 4.
  writer.append(0, fixtures::audioRecord(PAGE_DATA_SIZE, 4));
  writer.flush(0);
  fixtures::SdRecording crafted;
  crafted.pages = writer.pages();
  ASSERT_EQ(crafted.pageCount(), 6u);
  ASSERT_TRUE(file.open(writeRecordingFile(dir, "split.sd", crafted)));

  // Looks up where a tagged frame was written. An unknown tag gives a default position, which the
  // comparisons below would not match.
  auto placed = [&](std::size_t frame) {
    for (const auto& p : writer.placements(0)) {
      if (p.tag == frame) return FramePosition{pageStart(RECORDING_LEAD_IN, p.page), p.pageOffset};
    }
    return FramePosition{};
  };
  // Checks the crafted layout itself: without a marker that really is split, the rest of the test
  // would pass without testing anything.
  ASSERT_EQ(placed(4), (FramePosition{pageStart(RECORDING_LEAD_IN, 2), static_cast<std::int32_t>(PAGE_DATA_SIZE - 2)}));

  // The search from the end: frames 7, 6, 5 on page 4, the key frame across pages 2 and 4.
  const std::int64_t end = pageStart(RECORDING_LEAD_IN, 6);
  file.seek(end);
  FrameIndex index;
  engine().findFrameOffset(file, StreamId::Main, index);
  ASSERT_TRUE(index.IFrame);
  EXPECT_EQ(*index.IFrame, placed(4));
  // The P-frames are listed latest first, the order in which reverse play shows them.
  EXPECT_EQ(index.PFrame, (std::vector<FramePosition>{placed(7), placed(6), placed(5)}));
  // The search moves through the file but must put the offset back, since the scan below starts
  // from it.
  EXPECT_EQ(file.offset(), end);

  // The scan meets the same marker and shows the key frame between its group's frames.
  engine().backtrackVideo(file);
  EXPECT_EQ(sink.numbers(StreamId::Main, true), descending(7, 8));
  expectPicturesMatch(source);
}

TEST_F(ReverseTest, PlayResumesAtThePageAfterTheLastPageReadBackwards) {
  const fixtures::SdRecording& recording = smallRecording(60, 30);
  open(recording);
  transport.playDirect = PlayDirection::Play;
  // Turns round in the second group, frames 30 to 59, at frame 50, whether or not that frame is
  // shown.
  sink.onFrame = [&](const HandedFrame& f) {
    if (f.stream == StreamId::Main && f.frame == 50) transport.playDirect = PlayDirection::Reverse;
  };
  engine().playVideo(file);
  ASSERT_EQ(transport.playDirect.load(), PlayDirection::Reverse);

  int shownBackwards = 0;
  sink.onFrame = [&](const HandedFrame& f) {
    if (f.stream == StreamId::Main && f.show && ++shownBackwards == 3) transport.playDirect = PlayDirection::Play;
  };
  engine().backtrackVideo(file);
  ASSERT_EQ(shownBackwards, 3);
  const std::int64_t resumeAt = file.offset();
  // The offset is left at the start of the page after the last one read. If it stands at page 21,
  // page 20 was read last.
  const std::int64_t lastReadBackwards = (resumeAt - RECORDING_LEAD_IN) / static_cast<std::int64_t>(PAGE_SIZE) - 1;

  sink.onFrame = nullptr;
  // Leaves only the frames of the resumed play in the record, so that its front is the first frame
  // after the turn.
  sink.frames.clear();
  engine().playVideo(file);
  // Ends up as the first frame whose marker lies behind the last page read backwards.
  int firstAfter = 0;
  while (recording.main.placements[static_cast<std::size_t>(firstAfter)].page <= lastReadBackwards) ++firstAfter;
  // Takes the frames handed over unseen too, because the question is where reading resumes and not
  // what is shown first.
  const std::vector<int> forward = sink.numbers(StreamId::Main, false);
  ASSERT_FALSE(forward.empty());
  EXPECT_EQ(forward.front(), firstAfter);
  EXPECT_EQ(forward.back(), 59);
}

// Forward play resumes in the middle of a group after reverse play, frame steps or a
// pause; its first P-frames must decode against their own group, not against whatever the
// decoder held last.
TEST_F(ReverseTest, PlayAfterReversePlayStepsOrAPauseShowsEveryPictureAsTheForwardDecode) {
  // With groups of 30, frame 80 lies well inside the group 60 to 89, so three pictures back stay
  // in it. Frame 63 is only three past the key frame 60, so six pictures back lead into the group
  // 30 to 59.
  struct Case {
    const char* name;
    int playTo;  // main frame shown before the interruption
    enum { Reverse, StepBack, Pause } then;
    int count;  // reverse pictures or steps
  } cases[] = {
      {"reverse play inside the group", 80, Case::Reverse, 3},
      {"reverse play into the group before", 63, Case::Reverse, 6},
      {"steps back", 75, Case::StepBack, 3},
      {"a pause", 75, Case::Pause, 0},
  };
  const fixtures::SdRecording& recording = smallRecording(150, 30);
  open(recording);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frames and the bridge's pictures are cleared together because expectPicturesMatch pairs
    // them; primed is cleared so that it tells about this case alone.
    sink.frames.clear();
    sink.primed.clear();
    bridge.clear();
    file.seek(0);
    // One engine serves the whole case, so whatever it remembers from playing backwards or
    // stepping is there when play goes on.
    PlaybackEngine reading = engine();
    transport.playVideo = true;
    transport.playDirect = PlayDirection::Play;
    transport.rate = 1.0;  // paced: a new direction is seen at the next frame
    sink.onFrame = [&](const HandedFrame& f) {
      if (f.stream == StreamId::Main && f.show && f.frame == c.playTo) {
        transport.playDirect = c.then == Case::Reverse ? PlayDirection::Reverse : PlayDirection::Pause;
      }
    };
    reading.playVideo(file);

    int shownBackwards = 0;
    sink.onFrame = [&](const HandedFrame& f) {
      // For the pause the count is 0, which the incremented counter cannot equal, so this hook
      // then changes nothing.
      if (f.stream == StreamId::Main && f.show && ++shownBackwards == c.count) transport.playDirect = PlayDirection::Play;
    };
    if (c.then == Case::Reverse) {
      reading.backtrackVideo(file);
      ASSERT_EQ(shownBackwards, c.count);
    } else if (c.then == Case::StepBack) {
      // Negative steps go back: three from frame 75 must leave frame 72 as the last picture shown.
      transport.steps = -c.count;
      reading.stepFrames(file);
      ASSERT_EQ(sink.numbers(StreamId::Main, true).back(), c.playTo - c.count);
    }
    sink.onFrame = nullptr;
    transport.playDirect = PlayDirection::Play;
    // Pacing is no longer needed to catch a change of direction, so the rest plays without waits.
    transport.rate = 0.0;
    // Marks where the pictures of the resumed play begin in the list of all pictures shown.
    const std::size_t before = sink.numbers(StreamId::Main, true).size();
    reading.playVideo(file);  // to the end

    const std::vector<int> shown = sink.numbers(StreamId::Main, true);
    ASSERT_GT(shown.size(), before + 20);
    EXPECT_EQ(shown.back(), 149);  // the end of the file ends the last frame
    if (c.then == Case::Pause) {
      // The decoder stands at the picture the pause shows: play goes on with the next one.
      EXPECT_EQ(std::vector<int>(shown.begin() + static_cast<std::ptrdiff_t>(before), shown.end()).front(), c.playTo + 1);
    } else {
      // After going back, the decoder no longer holds the references of the place where play
      // resumes. Frames must have been decoded beforehand to restore them, and the sink records
      // those in primed, apart from the frames handed on by a reading.
      EXPECT_FALSE(sink.primed.empty());
    }
    // Covers the pictures before, during and after the interruption, so a first P-frame decoded
    // against the wrong references shows up here.
    expectPicturesMatch(recording);
  }
}

TEST_F(ReverseTest, PlaysBackwardsInsideACardUnitDownToItsFirstPage) {
  const fixtures::SdRecording& recording = smallRecording(150, 4);
  sink.identify(recording);
  ASSERT_TRUE(file.open(writeChunkFile(dir, recording)));
  const std::int64_t page = startPage(recording, [](int latest) { return latest >= 40 && latest % 4 == 3; });
  ASSERT_GE(page, 0);
  const int first = latestMainFrameUpTo(recording, page);
  // The base is 0 because a chunk file has no lead-in; the two pages ahead have the same reason as
  // in a recording file.
  file.seek(pageStart(0, page + 2));
  PlaybackEngine chunkEngine = engine(FileKind::Chunk);
  EXPECT_EQ(chunkEngine.lowerBound(), 0);
  chunkEngine.backtrackVideo(file);
  EXPECT_FALSE(transport.playVideo);
  const std::vector<int> shown = sink.numbers(StreamId::Main, true);
  ASSERT_GE(shown.size(), 8u);
  EXPECT_EQ(shown, descending(first, static_cast<int>(shown.size())));
  // Nothing before the second page is reached.
  EXPECT_GE(recording.main.placements[static_cast<std::size_t>(shown.back())].page, 1);
  expectPicturesMatch(recording);
}

TEST_F(ReverseTest, FramesLongerThanTheReverseBufferAreDropped) {
  log::Capture capture;
  const fixtures::SdRecording& source = smallRecording(12, 4);
  const Bytes time = fixtures::timeRecord(0);
  fixtures::PageWriter writer;
  writer.fields(0).frameRate = 30;
  writer.appendForeignPage(2);
  for (std::size_t f = 0; f < 8; ++f) {
    writer.append(0, time);
    writer.append(0, source.main.frames[f].bytes);
  }
  writer.append(0, fixtures::audioRecord(PAGE_DATA_SIZE, 1));
  // A sub key frame far longer than the sub buffer, then a P-frame of its group.
  Bytes giant{0x00, 0x00, 0x00, 0x01, 0x67};
  // The total is 9,000 bytes more than the sub buffer holds. The filler contains no zero bytes, so
  // no frame marker can appear inside it and the frame stays one piece.
  giant.resize(SUB_FRAME_BUFFER_SIZE + 9000, 0x55);
  writer.append(1, time);
  writer.append(1, giant);
  writer.append(1, time);
  writer.append(1, source.sub.frames[1].bytes);
  // Gives the P-frame something that ends it and pushes the stream on into a further page.
  writer.append(1, fixtures::audioRecord(PAGE_DATA_SIZE, 2));
  writer.flush(0);
  writer.flush(1);
  fixtures::SdRecording crafted;
  crafted.pages = writer.pages();
  ASSERT_TRUE(file.open(writeRecordingFile(dir, "giant.sd", crafted)));
  // One page past the end, so that the first step back of two pages lands on the last page and
  // nothing at the end of the crafted file is left out.
  file.seek(pageStart(RECORDING_LEAD_IN, static_cast<std::int64_t>(crafted.pageCount()) + 1));

  engine().backtrackVideo(file);
  // No recording was identified here, so the frames have no numbers; their sizes are what counts.
  for (const HandedFrame& f : sink.frames) {
    EXPECT_LE(f.bytes.size(), f.stream == StreamId::Main ? MAIN_FRAME_BUFFER_SIZE : SUB_FRAME_BUFFER_SIZE);
  }
  EXPECT_GE(capture.count("sub frame longer than 61440 bytes dropped in reverse play"), 1u);
}

TEST_F(ReverseTest, TheEndOfTheFileEndsTheLastFrameOfARebuild) {
  const fixtures::SdRecording& source = smallRecording(12, 4);
  sink.identify(source);
  const Bytes time = fixtures::timeRecord(0);
  fixtures::PageWriter writer;
  writer.append(0, time);
  writer.markNext(0, 0);
  writer.append(0, source.main.frames[0].bytes);
  writer.append(0, time);
  writer.markNext(0, 1);
  writer.append(0, source.main.frames[1].bytes);  // nothing after it: the file's end ends it
  writer.flush(0);
  fixtures::SdRecording crafted;
  crafted.pages = writer.pages();
  ASSERT_TRUE(file.open(writeRecordingFile(dir, "short.sd", crafted)));
  const auto& placed = writer.placements(0);
  FrameIndex index;
  // The index is built by hand, so the rebuild is tested without the backward search.
  index.IFrame = FramePosition{pageStart(RECORDING_LEAD_IN, placed[0].page), placed[0].pageOffset};
  index.PFrame = {FramePosition{pageStart(RECORDING_LEAD_IN, placed[1].page), placed[1].pageOffset}};
  // An arbitrary offset that the rebuild has to restore; it moves about the file to read the
  // group.
  file.seek(12345);
  std::vector<std::uint8_t> scratch(MAIN_FRAME_BUFFER_SIZE);

  log::Capture capture;
  engine().loadPreFrameWithFileTmp(file, index, scratch, StreamId::Main);
  // The logged count falls with each frame still to be decoded: 2 at the I-frame, then 1 at the
  // P-frame.
  EXPECT_EQ(capture.count("frameCount = 2"), 1u);  // the I-frame
  EXPECT_EQ(capture.count("frameCount = 1"), 1u);  // the P-frame
  EXPECT_EQ(sink.numbers(StreamId::Main, false), (std::vector<int>{0, 1}));
  // Frame 0 serves only as the reference for frame 1, so it is decoded but not shown.
  EXPECT_EQ(sink.numbers(StreamId::Main, true), (std::vector<int>{1}));
  // The rebuild removes the P-frame it has shown from the index; here that was the only one.
  EXPECT_TRUE(index.PFrame.empty());
  EXPECT_EQ(file.offset(), 12345);
}

TEST(ReversePlayer, ReversesACardUnitAndEndsTheRecordingAtItsStart) {
  TempDir dir("reverse-player");
  RecordingBridge bridge;
  FakeCardAccess card(dir.file("tmpVideo.sd"));
  const fixtures::SdRecording& recording = smallRecording(90, 30);
  // The key is the unit number that the path below asks for with "?24"; the fake card copies these
  // bytes into the chunk file.
  card.units[24] = fixtures::dataUnits(recording).at(0);
  auto clock = std::make_shared<FakeClock>();
  SDFilePlayer player({bridge, card, dir.file("PlayerConf.js")}, clock);
  std::atomic<int> pacingSleeps{0};
  clock->onSleep = [&](PlaybackClock::Duration d) {
    // Waits shorter than a second are taken as pacing. Comparing with == sends the request once,
    // at the 150th of them, which at about two per frame is near frame 75.
    if (d < 1s && ++pacingSleeps == 150) player.backtrackSDFileVideo();  // about frame 75
  };
  player.initSDFileVideo(card.config().chunkPath + "?24");
  // Playback runs apart from this thread, so the test polls for its end, for roughly 20 seconds at
  // most (4,000 times 5 ms).
  for (int i = 0; i < 4000 && player.GetVideoEnd() != "true"; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(player.GetVideoEnd(), "true");

  std::vector<int> numbers;
  for (const platform::Image& image : bridge.mainImages()) numbers.push_back(frameNumberOf(image));
  // The numbers rise and then fall, so the largest one marks the turn.
  const auto turn = std::max_element(numbers.begin(), numbers.end());
  ASSERT_NE(turn, numbers.end());
  ASSERT_GT(*turn, 40);
  // Forwards up to the turn, then backwards frame by frame.
  const std::vector<int> backwards(turn + 1, numbers.end());
  ASSERT_GE(backwards.size(), 10u);
  // Starts with the second picture after the turn. The first may lie several frames below the
  // turn, because reverse play starts from a whole page, so that gap is not checked.
  for (std::size_t i = 1; i < backwards.size(); ++i) EXPECT_EQ(backwards[i], backwards[i - 1] - 1);
}

TEST(ReversePlayer, ReverseRightAfterTheStartEndsTheRecording) {
  TempDir dir("reverse-start");
  RecordingBridge bridge;
  FakeCardAccess card(dir.file("tmpVideo.sd"));
  auto clock = std::make_shared<FakeClock>();
  SDFilePlayer player({bridge, card, dir.file("PlayerConf.js")}, clock);
  clock->onSleep = [&](PlaybackClock::Duration d) {
    // Repeats the request at each short wait. The first comes before any picture is shown, and as
    // nothing lies before it, reverse play ends the recording with no picture at all.
    if (d < 1s) player.backtrackSDFileVideo();  // while the first frame waits
  };
  player.initSDFileVideo(writeRecordingFile(dir, "a.sd", smallRecording(60, 30)));
  for (int i = 0; i < 4000 && player.GetVideoEnd() != "true"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(player.GetVideoEnd(), "true");
  EXPECT_TRUE(bridge.mainImages().empty());
}

}  // namespace
}  // namespace q58::player::test
