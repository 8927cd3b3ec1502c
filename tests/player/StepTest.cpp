// Frame steps while paused: one picture forward or back of both streams, from the cache
// when it holds them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "PlayerTestSupport.h"
#include "player/PlaybackEngine.h"
#include "player/RecordingIndex.h"
#include "player/SDFilePlayer.h"

namespace q58::player::test {
namespace {

using namespace std::chrono_literals;

class StepTest : public testing::Test {
 protected:
  void SetUp() override {
    decoder.initFFMpeg();
    path = writeRecordingFile(dir, "s.sd", recording);
    ASSERT_TRUE(file.open(path));
    sink.identify(recording);
  }

  // Forward play up to the main frame `frame` shown, then pause.
  void playTo(int frame) {
    transport.playVideo = true;
    transport.playDirect = PlayDirection::Play;
    transport.rate = 1.0;  // paced: the pause is seen at the next frame
    sink.onFrame = [&](const HandedFrame& f) {
      if (f.stream == StreamId::Main && f.show && f.frame == frame) transport.playDirect = PlayDirection::Pause;
    };
    engine().playVideo(file);
    sink.onFrame = nullptr;
    ASSERT_EQ(transport.playDirect.load(), PlayDirection::Pause);
  }

  // Reverse play down to the main frame `frame` shown, then pause.
  void reverseTo(int frame) {
    transport.playDirect = PlayDirection::Reverse;
    sink.onFrame = [&](const HandedFrame& f) {
      if (f.stream == StreamId::Main && f.show && f.frame == frame) transport.playDirect = PlayDirection::Pause;
    };
    engine().backtrackVideo(file);
    sink.onFrame = nullptr;
    ASSERT_EQ(transport.playDirect.load(), PlayDirection::Pause);
  }

  struct Step {
    int main = -1, sub = -1;  // last frame shown of each stream after the step
    std::size_t decodes = 0;  // main frames decoded for it
  };
  Step step(int direction) {
    const std::size_t before = sink.decoded(StreamId::Main).size();
    transport.steps = direction;
    engine().stepFrames(file);
    EXPECT_EQ(transport.steps.load(), 0);
    Step s;
    const auto main = sink.numbers(StreamId::Main, true);
    const auto sub = sink.numbers(StreamId::Sub, true);
    s.main = main.empty() ? -1 : main.back();
    s.sub = sub.empty() ? -1 : sub.back();
    s.decodes = sink.decoded(StreamId::Main).size() - before;
    return s;
  }

  // Every picture shown is its frame as the forward decode gives it.
  void expectPicturesMatch() {
    const auto mainReference = referenceDecode(recording.main.frames);
    const auto subReference = referenceDecode(recording.sub.frames);
    const auto main = sink.numbers(StreamId::Main, true);
    const auto sub = sink.numbers(StreamId::Sub, true);
    // The bridge has every case's pictures; this case's are the last ones.
    auto mainImages = bridge.mainImages();
    auto subImages = bridge.subImages();
    ASSERT_GE(mainImages.size(), main.size());
    ASSERT_GE(subImages.size(), sub.size());
    mainImages.erase(mainImages.begin(), mainImages.end() - static_cast<std::ptrdiff_t>(main.size()));
    subImages.erase(subImages.begin(), subImages.end() - static_cast<std::ptrdiff_t>(sub.size()));
    for (std::size_t i = 0; i < main.size(); ++i) {
      EXPECT_LT(pictureDifference(mainImages[i], mainReference.at(static_cast<std::size_t>(main[i]))), 1.0)
          << "main frame " << main[i];
    }
    for (std::size_t i = 0; i < sub.size(); ++i) {
      EXPECT_LT(pictureDifference(subImages[i], subReference.at(static_cast<std::size_t>(sub[i]))), 1.0)
          << "sub frame " << sub[i];
    }
  }

  const fixtures::SdRecording& recording = smallRecording(90, 10);
  TempDir dir{"step"};
  RecordingBridge bridge;
  FrameDecoder decoder{bridge};
  FakeClock clock;
  RecordingSink sink{&decoder, &clock};
  Transport transport;
  telemetry::TelemetryPairHolder telemetry;
  std::unique_ptr<PlaybackEngine> fresh() {
    return std::make_unique<PlaybackEngine>(PlaybackEngine::Config{transport, sink, telemetry, clock},
                                            FileKind::Recording);
  }
  std::unique_ptr<PlaybackEngine> enginePtr = fresh();
  PlaybackEngine& engine() { return *enginePtr; }
  PageFile file;
  std::string path;
};

TEST_F(StepTest, StepsOnePictureOfBothStreamsAtATime) {
  struct Case {
    const char* name;
    int pauseAt;                       // main frame shown when paused by forward play; reverse play when negative
    double seekTo;                     // then a seek to these seconds, when not negative
    std::vector<int> steps;            // +1 forward, -1 back
    std::vector<int> mainAfter;        // main frame shown after each step
    std::vector<std::size_t> decodes;  // main frames decoded for each step
  } cases[] = {
      // Forward play kept the pictures of the group it showed and of the one before:
      // steps back within them decode nothing.
      {"back within a group", 45, -1, {-1, -1, -1}, {44, 43, 42}, {0, 0, 0}},
      {"back across a group boundary", 41, -1, {-1, -1, -1}, {40, 39, 38}, {0, 0, 0}},
      // Forwards the decoder goes on from the picture shown.
      {"forward across a group boundary", 38, -1, {1, 1, 1}, {39, 40, 41}, {1, 1, 1}},
      {"back, then forward inside the cached group", 47, -1, {-1, -1, 1, 1}, {46, 45, 46, 47}, {0, 0, 0, 0}},
      {"back at the first picture", 1, -1, {-1, -1}, {0, 0}, {0, 0}},
      // Two groups back is beyond what forward play keeps: its group is decoded once.
      {"back past the groups forward play kept",
       41,
       -1,
       {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0}},
      {"after reverse play, back and forward in its cached group", -55, -1, {-1, 1, 1}, {54, 55, 56}, {0, 0, 0}},
      // Frames after a seek count from the key frame it showed.
      {"after a seek", 25, 2.2, {-1, 1, 1}, {-1, 0, 1}, {10, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enginePtr = fresh();
    sink.frames.clear();
    if (c.pauseAt >= 0) {
      file.seek(0);
      playTo(c.pauseAt);
    } else {
      file.seek(RECORDING_LEAD_IN + static_cast<std::int64_t>(recording.pageCount() * PAGE_SIZE));
      transport.playVideo = true;
      transport.rate = 1.0;
      reverseTo(-c.pauseAt);
    }
    int shownMain = std::abs(c.pauseAt);
    if (c.seekTo >= 0) {
      const std::optional<RecordingIndex> index = buildRecordingIndex(path, FileKind::Recording);
      ASSERT_TRUE(index);
      const std::optional<SeekPoint> point = index->seekPoint(c.seekTo);
      ASSERT_TRUE(point);
      engine().seekTo(file, *point);
      shownMain = sink.numbers(StreamId::Main, true).back();
      ASSERT_GT(shownMain, 25);
      ASSERT_EQ(shownMain % 10, 0);  // a key frame
    }
    std::vector<int> mainAfter = c.mainAfter;
    if (c.seekTo >= 0) {
      for (int& f : mainAfter) f += shownMain;
    }
    const std::vector<int> subsShown = sink.numbers(StreamId::Sub, true);
    int sub = subsShown.empty() ? -1 : subsShown.back();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      const Step s = step(c.steps[i]);
      EXPECT_EQ(s.main, mainAfter[i]);
      // The sub picture moves with it, unless the step went nowhere.
      if (sub > 0 && mainAfter[i] != (i == 0 ? shownMain : mainAfter[i - 1])) {
        EXPECT_EQ(s.sub, sub + c.steps[i]);
        sub = s.sub;
      }
      EXPECT_EQ(s.decodes, c.decodes[i]);
    }
    EXPECT_TRUE(transport.playVideo);
    expectPicturesMatch();
  }
}

TEST_F(StepTest, ForwardAtTheLastPictureStays) {
  file.seek(0);
  transport.playVideo = true;
  transport.playDirect = PlayDirection::Play;
  transport.rate = 0.0;
  engine().playVideo(file);  // to the end, whose last frame the end of the file ends
  const int last = sink.numbers(StreamId::Main, true).back();
  transport.playVideo = true;
  transport.playDirect = PlayDirection::Pause;
  EXPECT_EQ(step(1).main, last);
  EXPECT_EQ(step(-1).main, last - 1);
  EXPECT_EQ(step(1).main, last);
  EXPECT_EQ(step(1).main, last);
}

TEST_F(StepTest, PlayResumesAfterTheSteppedPicture) {
  file.seek(0);
  playTo(60);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(step(-1).main, 60 - k);
  sink.frames.clear();
  transport.playDirect = PlayDirection::Play;
  sink.onFrame = [&](const HandedFrame& f) {
    if (f.stream == StreamId::Main && f.show) transport.playDirect = PlayDirection::Pause;
  };
  engine().playVideo(file);
  // With the picture after the stepped one, not from where forward play had stopped.
  const std::vector<int> resumed = sink.numbers(StreamId::Main, true);
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.front(), 58);
}

// Forward play through the main pipeline (frame threads, each picture out a few frames
// late) shows the same pictures as the main decoder alone, whatever the transport did
// before: pauses, steps, seeks and reverse play use the main decoder, and forward play
// primes the pipeline again where they left the file.
TEST_F(StepTest, PipelinedForwardPlayShowsThePicturesOfTheDecoderAlone) {
  ASSERT_TRUE(decoder.decodesPipelined());
  sink.pipelined = true;
  const int last = static_cast<int>(recording.main.frames.size()) - 1;
  auto playToEnd = [&] {
    transport.playVideo = true;
    transport.playDirect = PlayDirection::Play;
    transport.rate = 0.0;
    engine().playVideo(file);
    transport.playVideo = true;
  };
  auto expectCounting = [&](const std::vector<int>& shown, int from) {
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), from);
    for (std::size_t i = 1; i < shown.size(); ++i) ASSERT_EQ(shown[i], shown[i - 1] + 1) << "after " << shown[i - 1];
    EXPECT_EQ(shown.back(), last);
  };
  // The pictures of both streams, in the order they were shown.
  auto showOrder = [&] {
    std::vector<std::pair<StreamId, int>> order;
    for (const HandedFrame& f : sink.frames) {
      if (f.show) order.emplace_back(f.stream, f.frame);
    }
    return order;
  };
  auto restart = [&] {
    enginePtr = fresh();
    sink.frames.clear();
    file.seek(0);
  };
  {
    SCOPED_TRACE("from the start to the end, in the order of the decoder alone");
    sink.pipelined = false;
    restart();
    playToEnd();
    const auto alone = showOrder();
    const std::uint64_t shownAlone = decoder.mainCounters().shown;
    sink.pipelined = true;
    restart();
    playToEnd();
    expectCounting(sink.numbers(StreamId::Main, true), 0);
    EXPECT_EQ(showOrder(), alone);
    EXPECT_EQ(decoder.mainCounters().shown - shownAlone, shownAlone);
    expectPicturesMatch();
  }
  struct Case {
    const char* name;
    int pauseAt;                   // forward play pauses once this main picture is shown
    std::function<int()> between;  // what happens while paused; returns the main picture shown
    bool resumesAtIt;              // play resumes with that picture (a seek's key frame), else after it
    bool right = false;            // right after it
  } cases[] = {
      {"a pause, then play again", 33, [] { return 33; }, false, true},
      {"a pause, steps both ways", 45,
       [&] {
         for (const auto& [direction, expected] : {std::pair{-1, 44}, {-1, 43}, {1, 44}, {1, 45}, {1, 46}}) {
           EXPECT_EQ(step(direction).main, expected);
         }
         return 46;
       },
       false, true},
      {"a seek while paused", 25,
       [&] {
         const std::optional<RecordingIndex> index = buildRecordingIndex(path, FileKind::Recording);
         const std::optional<SeekPoint> point = index ? index->seekPoint(5.2) : std::nullopt;
         if (!point) {
           ADD_FAILURE() << "no seek point";
           return -1;
         }
         engine().seekTo(file, *point);
         const int key = sink.numbers(StreamId::Main, true).back();
         EXPECT_EQ(key % 10, 0);
         return key;
       },
       true},
      {"reverse play, then forward again", 55,
       [&] {
         transport.rate = 1.0;
         reverseTo(38);
         return 38;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    playTo(c.pauseAt);
    const int shown = c.between();
    const std::size_t before = sink.numbers(StreamId::Main, true).size();
    playToEnd();
    const std::vector<int> all = sink.numbers(StreamId::Main, true);
    const std::vector<int> resumed(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_FALSE(resumed.empty());
    expectCounting(resumed, resumed.front());
    if (c.resumesAtIt) {
      EXPECT_EQ(resumed.front(), shown);
    } else {
      EXPECT_GT(resumed.front(), shown);
      EXPECT_LT(resumed.front(), shown + 20);
      if (c.right) {
        EXPECT_EQ(resumed.front(), shown + 1);
      }
    }
    expectPicturesMatch();
  }
}

TEST(StepPlayer, StepsOnlyWhilePausedAndShowsTheSteppedPictures) {
  TempDir dir("step-player");
  RecordingBridge bridge;
  FakeCardAccess card(dir.file("tmpVideo.sd"));
  auto clock = std::make_shared<FakeClock>();
  SDFilePlayer player({bridge, card, dir.file("PlayerConf.js")}, clock);
  EXPECT_FALSE(player.stepSDFileVideo(StepDirection::Forward));  // nothing plays
  std::atomic<int> pacing{0};
  clock->onSleep = [&](PlaybackClock::Duration d) {
    if (d < 1s && ++pacing == 40) player.pauseSDFileVideo();
  };
  player.initSDFileVideo(writeRecordingFile(dir, "a.sd", smallRecording(90, 10)));
  auto waitFor = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return condition();
  };
  ASSERT_TRUE(waitFor([&] { return pacing.load() >= 40; }));
  // Paused once the pacing that saw the pause has returned: a step is then taken.
  const std::size_t shown = bridge.mainImages().size();
  ASSERT_TRUE(player.stepSDFileVideo(StepDirection::Back));
  ASSERT_TRUE(waitFor([&] { return bridge.mainImages().size() == shown + 1; }));
  const int stepped = frameNumberOf(bridge.mainImages().back());
  ASSERT_TRUE(player.stepSDFileVideo(StepDirection::Forward));
  ASSERT_TRUE(waitFor([&] { return bridge.mainImages().size() == shown + 2; }));
  EXPECT_EQ(frameNumberOf(bridge.mainImages().back()), stepped + 1);
  player.playSDFileVideo();
  EXPECT_FALSE(player.stepSDFileVideo(StepDirection::Forward));
  player.stopSDFileVideo();
}

}  // namespace
}  // namespace q58::player::test
