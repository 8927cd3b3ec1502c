// End to end: the real q58player on an X server (run by own-display.sh), with a fresh home
// folder and no camera card. The window appears, then the discovery alert, and the command
// server answers meanwhile.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "E2e.h"

namespace q58::e2e {
namespace {

class PlayerWindow : public ::testing::Test {
 protected:
  // The player runs for the whole suite; each test looks at a later moment of its start.
  static void SetUpTestSuite() {
    ASSERT_FALSE(env("DISPLAY").empty()) << "run by tests/e2e/own-display.sh";
    player_ = new PlayerSession(PlayerSession::Options{"player-window", {}});
    ASSERT_TRUE(player_->start()) << player_->failure();
  }

  static void TearDownTestSuite() {
    delete player_;
    player_ = nullptr;
  }

  static bool alertShown() {
    return waitFor([] { return !windowsTitled(exactly("Wayglint Mac Player")).empty() || !player_->running(); },
                   60s) &&
           player_->running();
  }

  static inline PlayerSession* player_ = nullptr;
};

TEST_F(PlayerWindow, TheMainWindowAppears) {
  ASSERT_TRUE(player_);
  EXPECT_TRUE(waitFor([] { return !windowsTitled(exactly("Q58 Player")).empty() || !player_->running(); }, 60s) &&
              player_->running())
      << windowTree() << player_->log();
}

TEST_F(PlayerWindow, WithoutACardTheDiscoveryAlertAppears) {
  ASSERT_TRUE(player_);
  ASSERT_TRUE(alertShown()) << windowTree() << player_->log();
  EXPECT_NE(player_->log().find("Setting document root: "), std::string::npos) << player_->log();
  EXPECT_TRUE(fs::is_directory(player_->documents())) << "the documents folder is created";

  // The web view paints its first page a moment after the alert maps.
  fs::path shot;
  std::string size;
  int width = 0, height = 0, colours = 0;
  waitFor(
      [&] {
        shot = player_->shot("discovery-alert");
        size = runTool({"identify", "-format", "%w %h %k", shot.string()});
        return std::sscanf(size.c_str(), "%d %d %d", &width, &height, &colours) == 3 && colours > 16;
      },
      20s, 200ms);
  ASSERT_TRUE(fs::exists(shot));
  ASSERT_EQ(std::sscanf(size.c_str(), "%d %d %d", &width, &height, &colours), 3) << size;
  EXPECT_GE(width, 1280);
  EXPECT_GE(height, 800);
  EXPECT_GT(colours, 16) << "the window and the alert are painted";
}

TEST_F(PlayerWindow, TheServerAnswersWhileTheAlertIsShown) {
  ASSERT_TRUE(player_);
  ASSERT_TRUE(alertShown());
  ASSERT_EQ(player_->log().find("Error starting HTTP Server"), std::string::npos) << player_->log();

  HttpReply reply = player_->http("/conf.html");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(player_->running());
  EXPECT_EQ(player_->sanitizerReports(), "");
}

}  // namespace
}  // namespace q58::e2e
