// Playing a trip: several recordings played in order as one, with the member shown in the
// timeline and seeks into any member.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PlayerTestSupport.h"
#include "player/SDFilePlayer.h"

namespace q58::player::test {
namespace {

using namespace std::chrono_literals;

std::vector<int> numbers(const std::vector<platform::Image>& images) {
  std::vector<int> out;
  for (const platform::Image& image : images) out.push_back(frameNumberOf(image));
  return out;
}

struct TripRun {
  explicit TripRun(const TempDir& dir)
      : card(dir.file("tmpVideo.sd")),
        player(std::make_unique<SDFilePlayer>(SDFilePlayer::Config{bridge, card, dir.file("PlayerConf.js")}, clock)) {}
  ~TripRun() { player.reset(); }

  bool ended() {
    for (int i = 0; i < 4000; ++i) {
      if (player->GetVideoEnd() == "true") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void atSleep(std::function<void(int)> step) {
    clock->onSleep = [this, step = std::move(step)](PlaybackClock::Duration d) {
      if (d < 1s) step(++sleeps);
    };
  }

  RecordingBridge bridge;
  FakeCardAccess card;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<SDFilePlayer> player;
  std::atomic<int> sleeps{0};
};

class TripTest : public testing::Test {
 protected:
  // Three ".sd" members of 45 frames each, numbered on from one member to the next.
  std::vector<std::string> sdMembers() {
    std::vector<std::string> out;
    for (int k = 0; k < 3; ++k) {
      out.push_back(writeRecordingFile(dir, "m" + std::to_string(k) + ".sd", smallRecording(45, 15, 45 * k)));
    }
    return out;
  }
  TempDir dir{"trip"};
};

TEST_F(TripTest, StartsAtTheMemberAskedForAndReportsIt) {
  TripRun run(dir);
  run.player->initSDFileTrip(sdMembers(), 1);
  ASSERT_TRUE(run.ended());
  const std::vector<int> main = numbers(run.bridge.mainImages());
  ASSERT_FALSE(main.empty());
  EXPECT_EQ(main.front(), 45) << testing::PrintToString(main);
  EXPECT_EQ(run.player->timeline().member, 1u);
  EXPECT_EQ(run.player->tripMembers().size(), 3u);
}

TEST_F(TripTest, RefusesMembersOutsideTheTrip) {
  TripRun run(dir);
  run.player->initSDFileTrip({}, 0);
  run.player->initSDFileTrip(sdMembers(), 3);
  EXPECT_FALSE(run.player->GetVideoEnd().has_value());
  EXPECT_FALSE(run.player->seekMember(0, 0.0));
  run.player->initSDFileTrip(sdMembers(), 0);
  EXPECT_FALSE(run.player->seekMember(3, 0.0));
  EXPECT_FALSE(run.player->seekMember(1, -1.0));
}

TEST_F(TripTest, SeekIntoAnotherMemberShowsItsKeyFrame) {
  TripRun run(dir);
  run.player->initSDFileTrip(sdMembers(), 0);
  ASSERT_TRUE(run.ended());
  run.bridge.clear();
  // Member 2 starts at frame 90; 1.1 s into it is frame 123, whose key frame is 120.
  ASSERT_TRUE(run.player->seekMember(2, 1.1));
  ASSERT_TRUE(run.ended());
  const std::vector<int> main = numbers(run.bridge.mainImages());
  ASSERT_FALSE(main.empty());
  EXPECT_EQ(main.front(), 120) << testing::PrintToString(main);
  EXPECT_EQ(run.player->timeline().member, 2u);
}

}  // namespace
}  // namespace q58::player::test
