// Reverse play with the group cache: the same pictures as rebuilding each one, for about
// one decode each; and reverse play on damaged recordings, which must end or stop at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "PlayerTestSupport.h"
#include "platform/Log.h"
#include "player/PlaybackEngine.h"
#include "player/SDFilePlayer.h"
#include "player/SubStreamThread.h"

namespace q58::player::test {
namespace {

using namespace std::chrono_literals;

std::int64_t endOf(const fixtures::SdRecording& recording) {
  return RECORDING_LEAD_IN + static_cast<std::int64_t>(recording.pageCount() * PAGE_SIZE);
}

struct ReverseRun {
  std::vector<int> main, sub;  // frame numbers shown
  std::vector<platform::Image> mainImages, subImages;
  std::size_t decodes = 0;
  bool playVideo = false;
};

// Reverse play (or a skip back) from the end of the recording with the given cache size,
// until it ends or, with pauseAfter, that many main pictures have been shown. Threaded:
// the sub stream and the main stream's conversion on threads of their own, as the player
// runs them.
ReverseRun playBackwards(const fixtures::SdRecording& recording, const std::string& path, std::size_t cacheBytes,
                         double rate, PlayDirection direction, int pauseAfter = 0, bool threaded = false) {
  RecordingBridge bridge;
  FrameDecoder decoder(bridge);
  decoder.initFFMpeg();
  FakeClock clock;
  std::optional<MainConverterThread> converter;
  std::optional<SubStreamThread> subThread;
  if (threaded) {
    converter.emplace(decoder);
    subThread.emplace(decoder);
  }
  RecordingSink sink(threaded ? static_cast<FrameSink*>(&*subThread) : &decoder, &clock);
  CatchUpClock catchUp(clock, sink);
  sink.identify(recording);
  Transport transport;
  transport.playVideo = true;
  transport.playDirect = direction;
  transport.rate = rate;
  telemetry::TelemetryPairHolder telemetry;
  PlaybackEngine engine({transport, sink, telemetry, threaded ? static_cast<PlaybackClock&>(catchUp) : clock, nullptr,
                         nullptr, cacheBytes},
                        FileKind::Recording);
  PageFile file;
  EXPECT_TRUE(file.open(path));
  file.seek(endOf(recording));
  int shown = 0;
  sink.onFrame = [&](const HandedFrame& f) {
    if (pauseAfter > 0 && f.stream == StreamId::Main && f.show && ++shown == pauseAfter) {
      transport.playDirect = PlayDirection::Pause;
    }
  };
  engine.backtrackVideo(file);
  sink.catchUp();

  ReverseRun run;
  run.main = sink.numbers(StreamId::Main, true);
  run.sub = sink.numbers(StreamId::Sub, true);
  run.mainImages = bridge.mainImages();
  run.subImages = bridge.subImages();
  run.decodes = sink.decoded(StreamId::Main).size() + sink.decoded(StreamId::Sub).size();
  run.playVideo = transport.playVideo;
  EXPECT_LE(engine.groupCache().bytes(), cacheBytes);
  return run;
}

TEST(ReverseCache, ShowsWhatTheRebuildShowsDecodingEachPictureAboutOnce) {
  struct Case {
    const char* name;
    int frames, gop;
    double rate;
    PlayDirection direction;
    int pauseAfter;
    std::size_t cacheBytes;
    enum { Once, Fewer, AsRebuilt } decodes;
  } cases[] = {
      {"groups of 10, paced (decoding ahead while waiting)", 100, 10, 1.0, PlayDirection::Reverse, 0,
       DEFAULT_GROUP_CACHE_BYTES, Case::Once},
      {"groups of 10, pacing off", 100, 10, 0.0, PlayDirection::Reverse, 0, DEFAULT_GROUP_CACHE_BYTES, Case::Once},
      // Stopped early: the group ahead has been decoded, not shown yet.
      {"groups of 30 after a skip back", 120, 30, 1.0, PlayDirection::BackwardSkip, 40, DEFAULT_GROUP_CACHE_BYTES,
       Case::Fewer},
      // Every picture rebuilt from its key frame, as without a cache.
      {"a cache smaller than one group", 90, 30, 1.0, PlayDirection::Reverse, 0, 120000, Case::AsRebuilt},
  };
  TempDir dir("reverse-cache");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fixtures::SdRecording& recording = smallRecording(c.frames, c.gop);
    const std::string path = writeRecordingFile(dir, "r.sd", recording);
    const ReverseRun rebuilt = playBackwards(recording, path, 0, c.rate, c.direction, c.pauseAfter);
    const ReverseRun cached = playBackwards(recording, path, c.cacheBytes, c.rate, c.direction, c.pauseAfter);

    ASSERT_GE(rebuilt.main.size(), 20u);
    EXPECT_EQ(cached.main, rebuilt.main);
    EXPECT_EQ(cached.sub, rebuilt.sub);
    EXPECT_EQ(cached.playVideo, rebuilt.playVideo);
    // Each picture as the forward decode gives it.
    const auto mainReference = referenceDecode(recording.main.frames);
    const auto subReference = referenceDecode(recording.sub.frames);
    ASSERT_EQ(cached.mainImages.size(), cached.main.size());
    ASSERT_EQ(cached.subImages.size(), cached.sub.size());
    for (std::size_t i = 0; i < cached.main.size(); ++i) {
      EXPECT_LT(pictureDifference(cached.mainImages[i], mainReference.at(static_cast<std::size_t>(cached.main[i]))), 0.01)
          << "main frame " << cached.main[i];
    }
    for (std::size_t i = 0; i < cached.sub.size(); ++i) {
      EXPECT_LT(pictureDifference(cached.subImages[i], subReference.at(static_cast<std::size_t>(cached.sub[i]))), 0.01)
          << "sub frame " << cached.sub[i];
    }

    const std::size_t shown = cached.main.size() + cached.sub.size();
    switch (c.decodes) {
      case Case::Once:
        EXPECT_LE(static_cast<double>(cached.decodes), 1.2 * static_cast<double>(shown))
            << cached.decodes << " decodes for " << shown << " pictures";
        break;
      case Case::Fewer: EXPECT_LT(cached.decodes, rebuilt.decodes / 2); break;
      case Case::AsRebuilt: EXPECT_GE(cached.decodes, rebuilt.decodes * 19 / 20); break;
    }
  }
}

// With the sub stream decoded and the main stream converted on threads of their own, the
// same pictures reach the window in the same order, kept ones and fresh ones alike.
TEST(ReverseCache, TheSubAndConverterThreadsShowThePicturesOfOneThreadInOrder) {
  TempDir dir("reverse-threads");
  const fixtures::SdRecording& recording = smallRecording(100, 10);
  const std::string path = writeRecordingFile(dir, "r.sd", recording);
  for (const std::size_t cacheBytes : {DEFAULT_GROUP_CACHE_BYTES, std::size_t{0}}) {
    SCOPED_TRACE(cacheBytes);
    const ReverseRun one = playBackwards(recording, path, cacheBytes, 1.0, PlayDirection::Reverse);
    const ReverseRun threads = playBackwards(recording, path, cacheBytes, 1.0, PlayDirection::Reverse, 0, true);
    ASSERT_GE(one.main.size(), 60u);
    EXPECT_EQ(threads.main, one.main);
    EXPECT_EQ(threads.sub, one.sub);
    ASSERT_EQ(threads.mainImages.size(), one.mainImages.size());
    ASSERT_EQ(threads.subImages.size(), one.subImages.size());
    for (std::size_t i = 0; i < one.mainImages.size(); ++i) {
      EXPECT_EQ(threads.mainImages[i].rgb, one.mainImages[i].rgb) << "main picture " << i;
    }
    for (std::size_t i = 0; i < one.subImages.size(); ++i) {
      EXPECT_EQ(threads.subImages[i].rgb, one.subImages[i].rgb) << "sub picture " << i;
    }
  }
}

// A sparse recording file of about 1 GB: the lead-in, then nothing but holes (pages
// without a sub-table head) and, at its end, pages of P-frames whose key frame is gone.
std::string damagedGigabyte(const TempDir& dir) {
  const fixtures::SdRecording& recording = smallRecording(60, 600);
  const std::string path = dir.file("damaged.sd");
  // Up to the pages that hold the markers of the two key frames.
  const std::size_t skip =
      static_cast<std::size_t>(std::max(recording.main.placements[0].page, recording.sub.placements[0].page) + 1) *
      PAGE_SIZE;
  const std::int64_t tail = static_cast<std::int64_t>(recording.pages.size() - skip);
  const std::int64_t size = std::int64_t{1} << 30;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.seekp(size - tail);
  out.write(reinterpret_cast<const char*>(recording.pages.data() + skip), tail);
  out.close();
  return path;
}

// Reverse play of one recording file through a sink that only records, with a clock
// that does not wait.
struct ReverseReading {
  explicit ReverseReading(const std::string& path) {
    transport.playVideo = true;
    transport.playDirect = PlayDirection::Reverse;
    EXPECT_TRUE(file.open(path));
  }
  RecordingSink sink;
  FakeClock clock;
  Transport transport;
  telemetry::TelemetryPairHolder telemetry;
  PlaybackEngine engine{{transport, sink, telemetry, clock}, FileKind::Recording};
  PageFile file;
};

TEST(ReverseDamaged, AStopOrAnotherDirectionEndsTheSearchThroughAGigabyteAtOnce) {
  struct Case {
    const char* name;
    std::optional<PlayDirection> direction;  // set by the interruption; playVideo false when none
  } cases[] = {{"stop", std::nullopt}, {"play", PlayDirection::Play}, {"pause", PlayDirection::Pause}};
  TempDir dir("reverse-damaged");
  const std::string path = damagedGigabyte(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseReading r(path);
    auto& [sink, clock, transport, telemetry, engine, file] = r;
    ASSERT_TRUE(file.isOpen());
    const std::int64_t end = std::int64_t{1} << 30;
    file.seek(end);
    std::uint64_t readsAtInterruption = 0;
    file.setReadObserver([&] {
      if (file.pagesRead() != 1000) return;
      readsAtInterruption = file.pagesRead();
      if (!c.direction) {
        transport.playVideo = false;
      } else {
        transport.playDirect = *c.direction;
      }
    });

    engine.backtrackVideo(file);
    ASSERT_EQ(readsAtInterruption, 1000u);
    EXPECT_LE(file.pagesRead(), readsAtInterruption + 1);
    EXPECT_EQ(transport.playVideo.load(), c.direction.has_value());  // another direction does not end playback
    EXPECT_EQ(file.offset(), end);
    EXPECT_TRUE(sink.frames.empty());
  }
}

TEST(ReverseDamaged, AGroupLongerThanAFewSecondsEndsReversePlayAsTheStart) {
  // One key frame, then ten seconds of P-frames.
  const fixtures::SdRecording& recording = smallRecording(300, 300);
  TempDir dir("reverse-long-group");
  ReverseReading r(writeRecordingFile(dir, "long.sd", recording));
  auto& [sink, clock, transport, telemetry, engine, file] = r;
  ASSERT_TRUE(file.isOpen());
  file.seek(endOf(recording));

  log::Capture capture;
  FrameIndex index;
  EXPECT_EQ(engine.findFrameOffset(file, StreamId::Main, index), SearchOutcome::NoEarlierIFrame);
  EXPECT_FALSE(index.IFrame);
  EXPECT_TRUE(index.PFrame.empty());
  EXPECT_FALSE(transport.playVideo);
  EXPECT_LT(file.pagesRead(), recording.pageCount() - 2);  // gave up before the key frame's pages
  EXPECT_EQ(capture.count("no main key frame within 150 frames before offset " + std::to_string(endOf(recording)) +
                          ": the group is damaged"),
            1u);

  transport.playVideo = true;
  engine.backtrackVideo(file);
  EXPECT_FALSE(transport.playVideo);
  EXPECT_TRUE(sink.frames.empty());
}

TEST(ReverseDamaged, ARebuildStopsWhenTheDirectionChanges) {
  const fixtures::SdRecording& recording = smallRecording(60, 60);
  TempDir dir("reverse-rebuild-stop");
  ReverseReading r(writeRecordingFile(dir, "r.sd", recording));
  auto& [sink, clock, transport, telemetry, engine, file] = r;
  ASSERT_TRUE(file.isOpen());
  sink.identify(recording);
  file.seek(endOf(recording));
  FrameIndex index;
  index.IFrame = FramePosition{RECORDING_LEAD_IN + static_cast<std::int64_t>(PAGE_SIZE) *
                                                       recording.main.placements[0].page,
                               recording.main.placements[0].pageOffset};
  for (int f = 50; f > 0; --f) {
    const auto& placed = recording.main.placements[static_cast<std::size_t>(f)];
    index.PFrame.push_back(FramePosition{RECORDING_LEAD_IN + static_cast<std::int64_t>(PAGE_SIZE) * placed.page,
                                         placed.pageOffset});
  }
  const std::uint64_t before = file.pagesRead();
  file.setReadObserver([&] {
    if (file.pagesRead() == before + 5) transport.playDirect = PlayDirection::Play;
  });
  std::vector<std::uint8_t> scratch(MAIN_FRAME_BUFFER_SIZE);
  engine.loadPreFrameWithFileTmp(file, index, scratch, StreamId::Main);
  EXPECT_EQ(file.pagesRead(), before + 5);
  EXPECT_TRUE(sink.numbers(StreamId::Main, true).empty());
  EXPECT_EQ(file.offset(), endOf(recording));
  EXPECT_TRUE(transport.playVideo);
}

TEST(ReverseDamaged, AStopDuringReversePlayOfAGigabyteWithoutKeyFramesReturnsAtOnce) {
  TempDir dir("reverse-damaged-player");
  const std::string path = damagedGigabyte(dir);
  RecordingBridge bridge;
  FakeCardAccess card(dir.file("tmpVideo.sd"));
  auto clock = std::make_shared<FakeClock>();
  SDFilePlayer player({bridge, card, dir.file("PlayerConf.js")}, clock);
  std::promise<void> reversing;
  std::atomic<bool> asked{false};
  clock->onSleep = [&](PlaybackClock::Duration d) {
    // The first pacing wait: the P-frames at the end are playing.
    if (d < 1s && !asked.exchange(true)) {
      player.backtrackSDFileVideo();
      reversing.set_value();
    }
  };
  player.initSDFileVideo(path);
  ASSERT_EQ(reversing.get_future().wait_for(60s), std::future_status::ready);
  player.stopSDFileVideo();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (player.GetVideoEnd() != "true" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(player.GetVideoEnd(), "true");
}

}  // namespace
}  // namespace q58::player::test
