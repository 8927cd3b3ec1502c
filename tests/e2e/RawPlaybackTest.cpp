// End to end: the real q58player on an X server (run by own-display.sh) plays a generated
// ".sd" recording in its two picture buttons. Each test picks the file in the start
// dialog, starts it as the page does, and reads the frame numbers the sample pictures
// carry back from screenshots, so the order of the shown frames is checked, not only
// that something moved.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "E2e.h"

namespace q58::e2e {
namespace {

struct Shown {
  int main = -1;
  int sub = -1;
  fs::path png;
};

class RawPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("DISPLAY").empty()) << "run by tests/e2e/own-display.sh";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    player_ = std::make_unique<PlayerSession>(PlayerSession::Options{"raw-" + name, {}});
    recording_ = player_->files() / "drive.sd";
    writeSampleSd(recording_, {.firstNumber = 0, .frames = 600, .frameRate = 10});
    ASSERT_TRUE(player_->start()) << player_->failure();
    ASSERT_TRUE(player_->startWithChosenFile(recording_)) << windowTree() << player_->log();
  }

  void TearDown() override {
    player_->stop();
    EXPECT_EQ(player_->sanitizerReports(), "");
  }

  // As the page starts a raw recording; true once both pictures show a frame.
  bool startPlaying() {
    player_->http("/start_sd_player.html?filepath=" + urlEncode(recording_.string()));
    return waitFor(
        [&] {
          Shown now = look("starting");
          return now.main >= 0 && now.sub >= 0;
        },
        60s, 200ms);
  }

  Shown look(const std::string& label, const PictureRects& at = {MAIN_PICTURE, SUB_PICTURE}) {
    Shown shown;
    shown.png = player_->shot(label);
    shown.main = shownNumber(shown.png, at.main, SAMPLE_MAIN_WIDTH, SAMPLE_MAIN_HEIGHT);
    shown.sub = shownNumber(shown.png, at.sub, SAMPLE_SUB_WIDTH, SAMPLE_SUB_HEIGHT);
    return shown;
  }

  // Waits until both pictures at the given places show a number.
  Shown lookUntil(const PictureRects& at, const std::string& label) {
    Shown shown;
    waitFor(
        [&] {
          shown = look(label, at);
          return shown.main >= 0 && shown.sub >= 0;
        },
        60s, 200ms);
    return shown;
  }

  // Waits until the main picture shows at least number.
  bool reach(int number) {
    return waitFor([&] { return look("waiting").main >= number; }, 60s, 200ms);
  }

  // Polls screenshots until the pictures satisfy wanted; the last look.
  Shown lookUntil(const std::string& label, const std::function<bool(const Shown&)>& wanted,
                  const PictureRects& at = {MAIN_PICTURE, SUB_PICTURE}) {
    Shown shown;
    waitFor(
        [&] {
          shown = look(label, at);
          return wanted(shown);
        },
        60s, 100ms);
    return shown;
  }

  // More than a page of each stream later: both pictures have moved on by some frames.
  Shown lookAfter(const Shown& first, const std::string& label, const PictureRects& at = {MAIN_PICTURE, SUB_PICTURE}) {
    return lookUntil(
        label, [&](const Shown& s) { return s.main >= first.main + 10 && s.sub >= first.sub + 10; }, at);
  }

  std::unique_ptr<PlayerSession> player_;
  fs::path recording_;
};

TEST_F(RawPlayback, BothPicturesPlayInTheWindow) {
  ASSERT_TRUE(startPlaying()) << player_->log();
  Shown first = look("playing-1");
  Shown second = lookAfter(first, "playing-2");

  for (const Rect& area : {MAIN_PICTURE, SUB_PICTURE}) {
    Pixels before = readPixels(first.png, area), after = readPixels(second.png, area);
    ASSERT_FALSE(before.empty());
    EXPECT_GT(before.spread(), 20) << "a picture, not a uniform area";
    EXPECT_GT(after.spread(), 20);
    EXPECT_GT(before.difference(after), 2) << "the picture moves";
  }
  // Both streams play forwards, side by side: a stream's picture waits for its next page,
  // which holds several frames, so the two may be a page's worth of frames apart.
  EXPECT_GT(second.main, first.main);
  EXPECT_GT(second.sub, first.sub);
  EXPECT_NEAR(first.main, first.sub, 12);
  EXPECT_NEAR(second.main, second.sub, 12);
  EXPECT_TRUE(player_->running());
}

TEST_F(RawPlayback, ThePlayingRecordingGivesItsPositionToTheMap) {
  std::string before = player_->http("/sd_player_GPS.html").body;
  EXPECT_NE(before.find("<nochange/>"), std::string::npos) << "no source has delivered yet: " << before;

  ASSERT_TRUE(startPlaying()) << player_->log();
  std::string first;
  ASSERT_TRUE(waitFor(
      [&] {
        first = player_->http("/sd_player_GPS.html").body;
        return first.find("<speed>") != std::string::npos;
      },
      30s))
      << first;
  // The sample drives north-east at 48 km/h from 25.0330 N, 121.5654 E on 1 May 2014 at
  // 16:30 UTC (the player runs with TZ=UTC and an English locale).
  EXPECT_NE(first.find("<speed>48</speed>"), std::string::npos) << first;
  EXPECT_NE(first.find("<longitude>25.03"), std::string::npos) << first;
  EXPECT_NE(first.find("<latitude>121.56"), std::string::npos) << first;
  EXPECT_NE(first.find("<date>May 1, 2014</date>"), std::string::npos) << first;
  EXPECT_NE(first.find("<time>4:30:"), std::string::npos) << first;
  EXPECT_NE(first.find("<direction_str>NE</direction_str>"), std::string::npos) << first;
  EXPECT_NE(first.find("<gyroX>"), std::string::npos) << first;

  // The position follows the playing recording.
  std::string later;
  EXPECT_TRUE(waitFor(
      [&] {
        later = player_->http("/sd_player_GPS.html").body;
        return later.find("<speed>") != std::string::npos && later != first;
      },
      30s))
      << later;
}

TEST_F(RawPlayback, ReversePlayRunsThePicturesBackwards) {
  ASSERT_TRUE(startPlaying()) << player_->log();
  // Far enough in that reverse play is still going when the looks below come: it ends two
  // pages after the recording's start, near frame 20 here, a few seconds after a pause
  // near frame 40; beside a second build a single look once took longer than that.
  ASSERT_TRUE(reach(150));

  // The command returns once the player has taken it; a picture already on its way to
  // the window may still come, so the pause is the picture that then stays.
  player_->http("/pause_sd_player.html");
  Shown paused;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor(
      [&] {
        Shown now = look("paused-1");
        if (now.main != paused.main || now.sub != paused.sub) {
          paused = now;
          since = std::chrono::steady_clock::now();
        }
        return now.main >= 0 && std::chrono::steady_clock::now() - since >= 500ms;
      },
      30s));
  ASSERT_GE(paused.main, 150);
  Shown stillPaused;
  EXPECT_TRUE(holdsFor(
      [&] {
        stillPaused = look("paused-2");
        return stillPaused.main == paused.main && stillPaused.sub == paused.sub;
      },
      1s))
      << "pause holds the picture: " << paused.main << " then " << stillPaused.main;
  EXPECT_LT(readPixels(paused.png, MAIN_PICTURE).difference(readPixels(stillPaused.png, MAIN_PICTURE)), 1);

  player_->http("/backtrack_sd_player.html");
  Shown reversed;
  ASSERT_TRUE(waitFor(
      [&] {
        reversed = look("reverse");
        return reversed.main >= 0 && reversed.main <= paused.main - 5;
      },
      30s))
      << "reverse play goes back from " << paused.main << "; last seen " << reversed.main;
  // Both pictures go back; the two streams' pictures need not change at the same look.
  Shown further = lookUntil("reverse-later", [&](const Shown& s) {
    return s.main >= 0 && s.main < reversed.main && s.sub >= 0 && s.sub < paused.sub && s.sub != reversed.sub;
  });
  EXPECT_LT(further.main, reversed.main) << "and keeps going back";
  EXPECT_LT(further.sub, paused.sub);
  EXPECT_GT(readPixels(reversed.png, SUB_PICTURE).difference(readPixels(further.png, SUB_PICTURE)), 2)
      << "the sub picture changes too";

  // Play continues forwards from where reverse play stopped.
  player_->http("/play_sd_player.html");
  Shown forward = look("forward-again");
  Shown forwardLater =
      lookUntil("forward-again-later", [&](const Shown& s) { return s.main > forward.main; });
  EXPECT_GT(forwardLater.main, forward.main);
  EXPECT_LT(forward.main, paused.main) << "not back at the paused frame: reverse play moved the position";
}

TEST_F(RawPlayback, ThePicturesFollowTheWindowWhenItIsResized) {
  ASSERT_TRUE(startPlaying()) << player_->log();
  auto window = waitForWindow(exactly("Q58 Player"), 30s);
  ASSERT_TRUE(window);

  runTool({"xdotool", "windowsize", "--sync", *window, "1100", "720"});
  PictureRects resized = picturesAt(1100, 720);
  ASSERT_NE(resized.main.width, MAIN_PICTURE.width) << "a size with another layout";
  Shown first = lookUntil(resized, "resized");
  ASSERT_GE(first.main, 0) << "the main picture sits where the page has its stage";
  ASSERT_GE(first.sub, 0) << "and the sub picture too";
  Shown later = lookAfter(first, "resized-later", resized);
  EXPECT_GT(later.main, first.main);
  EXPECT_GT(later.sub, first.sub);
  // Nothing of the pictures is left at the old places outside the new ones.
  Pixels strip = readPixels(later.png, Rect{resized.main.x + resized.main.width + 4, 80, 8, 40});
  EXPECT_LT(strip.spread(), 8) << "the gap between the pictures is the page's";
}

}  // namespace
}  // namespace q58::e2e
