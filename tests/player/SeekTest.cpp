// Seeking in a playing raw recording: the key frame at or before the time is the next
// picture of both streams, whatever the direction, and the timeline follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

#include "PlayerTestSupport.h"
#include "player/SDFilePlayer.h"
#include "WaitFor.h"

namespace q58::player::test {
namespace {

using namespace std::chrono_literals;

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::vector<int> numbers(const std::vector<platform::Image>& images) {
  std::vector<int> out;
  for (const platform::Image& image : images) out.push_back(frameNumberOf(image));
  return out;
}

// One player with its fakes.
struct PlayerRun {
  explicit PlayerRun(const TempDir& dir)
      : card(dir.file("tmpVideo.sd")),
        player(std::make_unique<SDFilePlayer>(SDFilePlayer::Config{bridge, card, dir.file("PlayerConf.js")}, clock)) {}
  ~PlayerRun() { player.reset(); }

  bool ended() {
    for (int i = 0; i < 4000; ++i) {
      if (player->GetVideoEnd() == "true") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Runs on the playback thread at every short sleep (pacing slices, pause polls), with
  // the count of such sleeps so far.
  void atSleep(std::function<void(int)> step) {
    clock->onSleep = [this, step = std::move(step)](PlaybackClock::Duration d) {
      if (d < 1s) step(++sleeps);
    };
  }
  // The pictures shown so far, taken when a seek is asked for.
  void markSeek(double seconds) {
    mainAtSeek = bridge.mainImages().size();
    subAtSeek = bridge.subImages().size();
    EXPECT_TRUE(player->seek(seconds));
  }

  RecordingBridge bridge;
  FakeCardAccess card;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<SDFilePlayer> player;
  std::atomic<int> sleeps{0};
  std::size_t mainAtSeek = 0, subAtSeek = 0;
};

class SeekTest : public testing::Test {
 protected:
  TempDir dir{"seek"};
};

// 90 frames at 30 fps with a key frame every 30 (keys at 0, 1 and 2 seconds), or every 3,
// where one page holds several groups and the key frames before the chosen one with them.
TEST_F(SeekTest, PlayingForwardsOrBackwardsGoesOnFromTheKeyFrameAtOrBeforeTheTime) {
  struct Case {
    const char* name;
    int gop;
    int atSleep;
    double seconds;
    int key;
  };
  for (const Case& c :
       {Case{"forwards", 30, 10, 2.5, 60}, Case{"backwards", 30, 120, 1.2, 30}, Case{"to the start", 30, 60, 0.4, 0},
        Case{"forwards, short groups", 3, 10, 2.5, 75}, Case{"backwards, short groups", 3, 120, 1.2, 36}}) {
    SCOPED_TRACE(c.name);
    const std::string path = writeRecordingFile(dir, "a.sd", smallRecording(90, c.gop));
    PlayerRun run(dir);
    run.atSleep([&](int n) {
      if (n == c.atSleep) run.markSeek(c.seconds);
    });
    run.player->initSDFileVideo(path);
    ASSERT_TRUE(run.ended());
    const std::vector<int> main = numbers(run.bridge.mainImages());
    const std::vector<int> sub = numbers(run.bridge.subImages());
    ASSERT_GT(main.size(), run.mainAtSeek);
    ASSERT_GT(sub.size(), run.subAtSeek);
    EXPECT_GT(run.mainAtSeek, 0u);
    EXPECT_EQ(std::vector<int>(main.begin() + static_cast<std::ptrdiff_t>(run.mainAtSeek), main.end()),
              range(c.key, 90))
        << testing::PrintToString(main);
    EXPECT_EQ(sub[run.subAtSeek], c.key) << testing::PrintToString(sub);
    const SDFilePlayer::Timeline timeline = run.player->timeline();
    EXPECT_DOUBLE_EQ(timeline.duration, 3.0);
    EXPECT_NEAR(timeline.position, 89 / 30.0, 1e-9);
    EXPECT_FALSE(timeline.playing);
  }
}

TEST_F(SeekTest, APausedPlayerShowsTheKeyFrameAtOnceAndPlaysOnFromIt) {
  // 2.2 s is frame 66: the key frame before it is 60 with groups of 30, 66 with groups of 3.
  for (const auto& [gop, key] : {std::pair{30, 60}, std::pair{3, 66}}) {
    SCOPED_TRACE(gop);
    const std::string path = writeRecordingFile(dir, "a.sd", smallRecording(90, gop));
    PlayerRun run(dir);
    std::atomic<double> pausedPosition{-1};
    std::atomic<bool> pausedPlaying{true};
    run.atSleep([&](int n) {
      if (n == 15) run.player->pauseSDFileVideo();
      if (n == 20) run.markSeek(2.2);
      if (n == 40) {
        pausedPosition = run.player->timeline().position;
        pausedPlaying = run.player->timeline().playing;
        run.player->playSDFileVideo();
      }
    });
    run.player->initSDFileVideo(path);
    ASSERT_TRUE(run.ended());
    const std::vector<int> main = numbers(run.bridge.mainImages());
    const std::vector<int> sub = numbers(run.bridge.subImages());
    ASSERT_GT(main.size(), run.mainAtSeek + 1);
    // Shown while paused, then again as the first picture of play.
    std::vector<int> expected{key};
    for (int i : range(key, 90)) expected.push_back(i);
    EXPECT_EQ(std::vector<int>(main.begin() + static_cast<std::ptrdiff_t>(run.mainAtSeek), main.end()), expected)
        << testing::PrintToString(main);
    EXPECT_EQ(sub.at(run.subAtSeek), key) << testing::PrintToString(sub);
    EXPECT_DOUBLE_EQ(pausedPosition.load(), key / 30.0);
    EXPECT_FALSE(pausedPlaying.load());
  }
}

TEST_F(SeekTest, ReversePlayShowsTheKeyFrameAndGoesOnBackwards) {
  const std::string path = writeRecordingFile(dir, "a.sd", smallRecording(90, 30));
  PlayerRun run(dir);
  run.atSleep([&](int n) {
    if (n == 100) run.player->backtrackSDFileVideo();
    if (n == 106) run.markSeek(2.2);
  });
  run.player->initSDFileVideo(path);
  ASSERT_TRUE(run.ended());
  const std::vector<int> main = numbers(run.bridge.mainImages());
  ASSERT_GT(main.size(), run.mainAtSeek + 1);
  // Reverse play never reads a recording's first page, so the jump goes to the second
  // second's key frame, whose group has one before it.
  EXPECT_EQ(main[run.mainAtSeek], 60) << testing::PrintToString(main);
  EXPECT_LT(main[run.mainAtSeek + 1], 60) << testing::PrintToString(main);
  EXPECT_EQ(numbers(run.bridge.subImages()).at(run.subAtSeek), 60);
}

// A command given at once after a seek while playing, before forward play has shown the
// seek's key frame, is taken after the seek: it goes on from the key frame, and the
// position is the picture's all along.
TEST_F(SeekTest, ACommandRightAfterASeekWhilePlayingGoesOnFromTheSeek) {
  const std::string path = writeRecordingFile(dir, "a.sd", smallRecording(180, 30));
  constexpr int KEY = 120;  // 4.0 s
  struct Case {
    const char* name;
    std::function<void(SDFilePlayer&)> then;
    std::vector<int> first;  // the first pictures after the seek
    int pausedAt;            // the picture and position it holds; -1: it plays on
  };
  const Case cases[] = {
      {"a pause, then a step forward",
       [](SDFilePlayer& p) {
         p.pauseSDFileVideo();
         p.stepSDFileVideo(StepDirection::Forward);
       },
       {KEY, KEY + 1}, KEY + 1},
      {"a pause, then a step back",
       [](SDFilePlayer& p) {
         p.pauseSDFileVideo();
         p.stepSDFileVideo(StepDirection::Back);
       },
       {KEY, KEY - 1}, KEY - 1},
      {"a pause", [](SDFilePlayer& p) { p.pauseSDFileVideo(); }, {KEY}, KEY},
      // Reverse play goes on from the page before the key frame's (these small pictures
      // put several frames in one page).
      {"reverse play", [](SDFilePlayer& p) { p.backtrackSDFileVideo(); }, {KEY}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerRun run(dir);
    std::atomic<int> seekAt{0};
    run.atSleep([&](int n) {
      if (n == 10) {
        seekAt = n;
        run.markSeek(4.0);
      }
      // The next pacing sleep: forward play has taken the seek and waits to show its
      // key frame.
      if (seekAt.load() > 0 && n == seekAt.load() + 1) c.then(*run.player);
    });
    run.player->initSDFileVideo(path);
    if (c.pausedAt >= 0) {
      auto holds = [&] {
        const std::vector<platform::Image> main = run.bridge.mainImages();
        return main.size() == run.mainAtSeek + c.first.size() && frameNumberOf(main.back()) == c.pausedAt &&
               std::abs(run.player->timeline().position * 30 - c.pausedAt) < 1e-6;
      };
      testsupport::waitFor(holds, 20s);
      run.player->stopSDFileVideo();
    }
    ASSERT_TRUE(run.ended());
    const std::vector<int> main = numbers(run.bridge.mainImages());
    ASSERT_GE(main.size(), run.mainAtSeek + c.first.size()) << testing::PrintToString(main);
    EXPECT_EQ(std::vector<int>(main.begin() + static_cast<std::ptrdiff_t>(run.mainAtSeek),
                               main.begin() + static_cast<std::ptrdiff_t>(run.mainAtSeek + c.first.size())),
              c.first)
        << testing::PrintToString(main);
    if (c.pausedAt >= 0) {
      EXPECT_EQ(main.size(), run.mainAtSeek + c.first.size()) << testing::PrintToString(main);
      EXPECT_NEAR(run.player->timeline().position * 30, c.pausedAt, 1e-6);
    } else {
      // Reverse play goes on below the key frame, down and down.
      ASSERT_GT(main.size(), run.mainAtSeek + 2);
      EXPECT_LT(main[run.mainAtSeek + 1], KEY) << testing::PrintToString(main);
      EXPECT_TRUE(std::is_sorted(main.begin() + static_cast<std::ptrdiff_t>(run.mainAtSeek) + 1, main.end(),
                                 std::greater<int>()))
          << testing::PrintToString(main);
    }
  }
}

// A second seek asked right after the first, before the first has been shown: play goes
// on from the second.
TEST_F(SeekTest, ASecondSeekAskedAtOnceIsWherePlayGoesOn) {
  const std::string path = writeRecordingFile(dir, "a.sd", smallRecording(180, 30));
  for (const bool sameSleep : {true, false}) {
    SCOPED_TRACE(sameSleep ? "in one go" : "at the next pacing sleep");
    PlayerRun run(dir);
    run.atSleep([&](int n) {
      if (n == 10) run.markSeek(4.0);
      if (n == (sameSleep ? 10 : 11)) {
        EXPECT_TRUE(run.player->seek(2.0));
      }
    });
    run.player->initSDFileVideo(path);
    ASSERT_TRUE(run.ended());
    std::vector<int> after = numbers(run.bridge.mainImages());
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(run.mainAtSeek));
    // The first seek's key frame may show before the second is taken, nothing else.
    if (!after.empty() && after.front() == 120) after.erase(after.begin());
    EXPECT_EQ(after, range(60, 180)) << testing::PrintToString(after);
  }
}

// The seconds of the day a telemetry pair's sentence gives; negative when it has none.
double sentenceSeconds(const std::optional<telemetry::TelemetryPair>& pair) {
  if (!pair) return -1;
  const std::string& sentence = (*pair)[1];
  const auto comma = sentence.find(',');
  if (comma == std::string::npos || sentence.size() < comma + 7) return -1;
  const std::string hhmmss = sentence.substr(comma + 1);
  return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(2, 2)) * 60 + std::stod(hhmmss.substr(4));
}

// The fix the panel reads is the shown picture's: after a seek while paused, and while
// reverse play goes back, not the one forward play read last.
TEST_F(SeekTest, TheFixFollowsThePictureShownAfterAPausedSeekAndInReverse) {
  const double start = 16 * 3600 + 30 * 60;  // the recording's first fix, 16:30:00
  const std::string path = writeRecordingFile(dir, "a.sd", smallRecording(90, 30));
  struct Case {
    const char* name;
    std::function<void(PlayerRun&, int)> drive;
    // The fix's seconds from the start when looked at. A page's sentence carries its
    // last frame's time, and a page of these small pictures holds a dozen of them.
    double low, high;
  };
  std::mutex mutex;
  double seen = -1;
  auto look = [&](PlayerRun& run) {
    std::lock_guard lock(mutex);
    seen = sentenceSeconds(run.player->GetGPSData_Analy()) - start;
  };
  const Case cases[] = {
      {"paused, then a seek to 2.2 s: its key frame at 2 s",
       [&](PlayerRun& run, int n) {
         if (n == 5) run.player->pauseSDFileVideo();
         if (n == 10) run.markSeek(2.2);
         if (n == 30) look(run);
         if (n == 35) run.player->playSDFileVideo();
       },
       1.9, 2.5},
      {"reverse from near the end: at least a key frame's group back",
       [&](PlayerRun& run, int n) {
         if (n == 100) run.player->backtrackSDFileVideo();
         if (n == 106) run.markSeek(2.2);
         if (n == 140) look(run);
       },
       0.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerRun run(dir);
    seen = -1;
    run.atSleep([&](int n) { c.drive(run, n); });
    run.player->initSDFileVideo(path);
    ASSERT_TRUE(run.ended());
    std::lock_guard lock(mutex);
    EXPECT_GE(seen, c.low);
    EXPECT_LE(seen, c.high);
  }
}

TEST_F(SeekTest, NothingPlayingRefusesASeekAndTheTimelineKeepsItsLastValues) {
  PlayerRun run(dir);
  EXPECT_FALSE(run.player->seek(1.0));
  EXPECT_EQ(run.player->timeline().duration, 0.0);
  run.player->initSDFileVideo(writeRecordingFile(dir, "a.sd", smallRecording(45, 15)));
  ASSERT_TRUE(run.ended());
  EXPECT_FALSE(run.player->seek(1.0));
  EXPECT_DOUBLE_EQ(run.player->timeline().duration, 1.5);
  EXPECT_NEAR(run.player->timeline().position, 44 / 30.0, 1e-9);
}

}  // namespace
}  // namespace q58::player::test
