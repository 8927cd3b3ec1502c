// Playing a trip: its recordings (".sd" files or card units) play, reverse, step and seek
// as one, crossing from one member into the next without a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/Log.h"
#include "PlayerTestSupport.h"
#include "player/SDFilePlayer.h"
#include "player/TripMembers.h"

namespace q58::player::test {
namespace {

using namespace std::chrono_literals;

// Members of 45 frames, a key frame every 15; member k's pictures are numbered on from
// the member before (45 k to 45 k + 44).
constexpr int FRAMES = 45;
constexpr int GOP = 15;
constexpr int MEMBERS = 5;

const fixtures::SdRecording& memberRecording(int k) { return smallRecording(FRAMES, GOP, FRAMES * k); }

std::vector<int> numbers(const std::vector<platform::Image>& images) {
  std::vector<int> out;
  for (const platform::Image& image : images) out.push_back(frameNumberOf(image));
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::string listed(const std::vector<int>& values) {
  std::string out;
  for (const int v : values) out += std::to_string(v) + " ";
  return out;
}

enum class Form { SdFiles, CardUnits };

struct TripRun {
  TripRun(const TempDir& dir, Form form)
      : card(dir.file("tmpVideo.sd")),
        player(std::make_unique<SDFilePlayer>(SDFilePlayer::Config{bridge, card, dir.file("PlayerConf.js")}, clock)) {
    for (int k = 0; k < MEMBERS; ++k) {
      if (form == Form::SdFiles) {
        members.push_back(writeRecordingFile(dir, "m" + std::to_string(k) + ".sd", memberRecording(k)));
      } else {
        const auto unit = static_cast<std::uint32_t>(card::FIRST_DATA_UNIT + k);
        card.units[unit] = fixtures::dataUnits(memberRecording(k)).at(0);
        members.push_back(card.config().chunkPath + "?" + std::to_string(unit));
      }
    }
  }
  ~TripRun() { player.reset(); }

  bool ended() {
    for (int i = 0; i < 4000; ++i) {
      if (player->GetVideoEnd() == "true") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Runs on the playback thread at every pacing slice and pause poll.
  void atSleep(std::function<void()> step) {
    clock->onSleep = [step = std::move(step)](PlaybackClock::Duration d) {
      if (d < 1s) step();
    };
  }
  std::vector<int> shownMain() const { return numbers(bridge.mainImages()); }
  int lastShown() const {
    const std::vector<platform::Image> images = bridge.mainImages();
    return images.empty() ? -1 : frameNumberOf(images.back());
  }

  RecordingBridge bridge;
  FakeCardAccess card;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<SDFilePlayer> player;
  std::vector<std::string> members;
};

class TripTest : public testing::TestWithParam<Form> {
 protected:
  TempDir dir{"trip"};
};

// Every frame of every member, once and in order, each the picture an independent decode
// of its member gives; one loading indicator, one end, and the chunk files of a card trip
// each unit copied once with nothing left beside the chunk file.
TEST_P(TripTest, ForwardPlayShowsEveryFrameOfEveryMemberOnceAcrossTheBoundaries) {
  log::Capture capture;
  TripRun run(dir, GetParam());
  std::atomic<bool> endedEarly{false};
  run.atSleep([&] {
    if (run.player->GetVideoEnd() == "true") endedEarly = true;
  });
  run.player->initSDFileTrip(run.members, 0);
  ASSERT_TRUE(run.ended());
  EXPECT_FALSE(endedEarly.load());

  const std::vector<int> shown = run.shownMain();
  ASSERT_EQ(shown, range(0, FRAMES * MEMBERS)) << listed(shown);
  const std::vector<platform::Image> main = run.bridge.mainImages();
  for (int k = 0; k < MEMBERS; ++k) {
    const std::vector<platform::Image> reference = referenceDecode(memberRecording(k).main.frames);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(FRAMES));
    for (int i = 0; i < FRAMES; ++i) {
      EXPECT_LT(pictureDifference(main[static_cast<std::size_t>(FRAMES * k + i)], reference[static_cast<std::size_t>(i)]),
                1.0)
          << "member " << k << " frame " << i;
    }
  }
  EXPECT_EQ(numbers(run.bridge.subImages()), range(0, FRAMES * MEMBERS));

  const std::vector<std::string> events = run.bridge.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "showLoading"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "hideImageButton"), 1);  // the start's stop only
  EXPECT_EQ(capture.count("SD檔案關閉成功"), 1u);
  EXPECT_EQ(run.player->timeline().member, static_cast<std::size_t>(MEMBERS - 1));
  EXPECT_EQ(run.player->startedPath(), run.members.back());
  if (GetParam() == Form::CardUnits) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (int k = 0; k < MEMBERS; ++k) expected.emplace_back(card::FIRST_DATA_UNIT + k, 1);
    EXPECT_EQ(run.card.reads(), expected);
    EXPECT_FALSE(std::filesystem::exists(TripMembers::nextChunkPath(run.card.config().chunkPath)));
    EXPECT_TRUE(std::filesystem::exists(run.card.config().chunkPath));
  }
}

// Reverse play at the start of a member goes on at the end of the member before, down to
// the trip's first picture, every picture once.
TEST_P(TripTest, ReversePlayCrossesBackIntoTheMemberBefore) {
  TripRun run(dir, GetParam());
  std::atomic<int> turnedAt{-1};
  run.atSleep([&] {
    if (turnedAt.load() < 0 && run.lastShown() >= FRAMES * 2 + 20) {
      turnedAt = run.lastShown();
      run.player->backtrackSDFileVideo();
    }
  });
  run.player->initSDFileTrip(run.members, 2);
  ASSERT_TRUE(run.ended());
  const std::vector<int> shown = run.shownMain();
  ASSERT_GE(turnedAt.load(), 0);
  const auto turn = std::find(shown.begin(), shown.end(), turnedAt.load());
  ASSERT_NE(turn, shown.end());
  // After the turn (reverse play begins with the page before the last one read forwards,
  // so a few pictures before the turn can be passed over): every picture, each once and
  // in order, down through member 1 into member 0, whose first page reverse play never
  // reads, as in a recording of its own.
  const std::vector<int> backwards(turn + 1, shown.end());
  ASSERT_FALSE(backwards.empty());
  EXPECT_LT(backwards.front(), turnedAt.load());
  EXPECT_GE(backwards.front(), FRAMES * 2 - 1);
  EXPECT_LT(backwards.back(), FRAMES);
  std::vector<int> expected;
  for (int i = backwards.front(); i >= backwards.back(); --i) expected.push_back(i);
  EXPECT_EQ(backwards, expected) << listed(shown);
  // The position is the picture reverse play showed last.
  EXPECT_EQ(run.player->timeline().member, 0u);
  EXPECT_NEAR(run.player->timeline().position * 30, backwards.back(), 1e-6);
}

// Steps while paused go over the edge both ways: forward from a member's last picture to
// the next member's first, back again to the last; the position follows each picture.
TEST_P(TripTest, StepsCrossTheEdgeBothWaysAndThePositionFollows) {
  TripRun run(dir, GetParam());
  std::atomic<bool> paused{false};
  run.atSleep([&] {
    if (!paused.load() && run.lastShown() >= FRAMES - 3) {
      paused = true;
      run.player->pauseSDFileVideo();
    }
  });
  run.player->initSDFileTrip(run.members, 0);
  auto waitShown = [&](int number) {
    for (int i = 0; i < 4000 && run.lastShown() != number; ++i) std::this_thread::sleep_for(5ms);
    return run.lastShown();
  };
  auto positionAt = [&](std::size_t member, int frame) {
    for (int i = 0; i < 4000; ++i) {
      const SDFilePlayer::Timeline t = run.player->timeline();
      if (t.member == member && std::abs(t.position * 30 - frame) < 1e-6) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  for (int i = 0; i < 4000 && (!paused.load() || run.player->timeline().playing); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(paused.load());
  // The pause holds the picture pacing reached, and the position is that picture's.
  const SDFilePlayer::Timeline atPause = run.player->timeline();
  const int pausedAt = static_cast<int>(std::lround(atPause.position * 30)) + FRAMES * static_cast<int>(atPause.member);
  EXPECT_EQ(waitShown(pausedAt), pausedAt);
  ASSERT_GE(pausedAt, FRAMES - 3);
  ASSERT_LT(pausedAt, FRAMES);
  // Forward to member 1's first picture, one step at a time.
  for (int n = pausedAt + 1; n <= FRAMES + 1; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(run.player->stepSDFileVideo(StepDirection::Forward));
    EXPECT_EQ(waitShown(n), n);
    EXPECT_TRUE(positionAt(static_cast<std::size_t>(n / FRAMES), n % FRAMES));
  }
  // And back over the edge.
  for (int n = FRAMES; n >= FRAMES - 2; --n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(run.player->stepSDFileVideo(StepDirection::Back));
    EXPECT_EQ(waitShown(n), n);
    EXPECT_TRUE(positionAt(static_cast<std::size_t>(n / FRAMES), n % FRAMES));
  }
  // Play goes on from there through the next member.
  run.player->playSDFileVideo();
  ASSERT_TRUE(run.ended());
  const std::vector<int> shown = run.shownMain();
  ASSERT_GE(shown.size(), static_cast<std::size_t>(FRAMES * MEMBERS - FRAMES + 2));
  EXPECT_EQ(std::vector<int>(shown.end() - (FRAMES * (MEMBERS - 1) + 2), shown.end()),
            range(FRAMES - 2, FRAMES * MEMBERS))
      << listed(shown);
}

// A seek into any member while playing lands on that member's key frame at or before the
// time, whether it is the one playing, the one fetched ahead or one further away.
TEST_P(TripTest, SeeksLandOnTheRightMemberAndKeyFrame) {
  struct Case {
    std::size_t member;
    double seconds;
    int key;  // trip frame number of the key frame
  };
  for (const Case& c : {Case{0, 1.2, 30}, Case{1, 0.2, 45}, Case{3, 1.49, 135 + 30}, Case{4, 0.6, 180 + 15}}) {
    SCOPED_TRACE(c.member);
    SCOPED_TRACE(c.seconds);
    TripRun run(dir, GetParam());
    std::atomic<std::size_t> mark{0};
    std::atomic<bool> asked{false};
    run.atSleep([&] {
      if (!asked.load() && run.lastShown() >= 10) {
        asked = true;
        mark = run.bridge.mainImages().size();
        EXPECT_TRUE(run.player->seekMember(c.member, c.seconds));
      }
    });
    run.player->initSDFileTrip(run.members, 0);
    ASSERT_TRUE(run.ended());
    const std::vector<int> shown = run.shownMain();
    ASSERT_GT(shown.size(), mark.load());
    EXPECT_EQ(shown[mark.load()], c.key) << listed(shown);
    EXPECT_EQ(std::vector<int>(shown.begin() + static_cast<std::ptrdiff_t>(mark.load()), shown.end()),
              range(c.key, FRAMES * MEMBERS));
  }
}

// Two seeks into different members asked one right after the other: the second holds,
// with its own member and time.
TEST_P(TripTest, ASecondSeekIntoAnotherMemberHolds) {
  TripRun run(dir, GetParam());
  std::atomic<std::size_t> mark{0};
  std::atomic<bool> asked{false};
  run.atSleep([&] {
    if (!asked.load() && run.lastShown() >= 10) {
      asked = true;
      mark = run.bridge.mainImages().size();
      EXPECT_TRUE(run.player->seekMember(3, 0.5));
      EXPECT_TRUE(run.player->seekMember(0, 1.2));  // the member playing: key frame 30
    }
  });
  run.player->initSDFileTrip(run.members, 0);
  ASSERT_TRUE(run.ended());
  const std::vector<int> shown = run.shownMain();
  EXPECT_EQ(std::vector<int>(shown.begin() + static_cast<std::ptrdiff_t>(mark.load()), shown.end()),
            range(30, FRAMES * MEMBERS))
      << listed(shown);
}

// A seek into the member shown, asked while the playback thread stands at the crossing
// into the next member, copying it: it lands in the member asked for, not in the one
// crossed into.
TEST(Trip, ASeekAtTheMomentOfACrossingLandsInTheMemberAskedFor) {
  TempDir dir("trip-crossing");
  TripRun run(dir, Form::CardUnits);
  const std::uint32_t first = card::FIRST_DATA_UNIT;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::thread::id> playbackThread;
  bool atCrossing = false, released = false;
  // The playback thread copies the first unit itself; the copy of the second is left to
  // it too (the one fetched ahead is refused), and held at the crossing.
  run.card.refuses = [&](std::uint32_t unit) {
    std::lock_guard lock(mutex);
    if (unit == first) playbackThread = std::this_thread::get_id();
    return unit == first + 1 && playbackThread != std::this_thread::get_id();
  };
  run.card.whileReading = [&] {
    if (run.card.reads().back().first != first + 1) return;
    std::unique_lock lock(mutex);
    atCrossing = true;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return released; });
  };
  run.player->initSDFileTrip(run.members, 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return atCrossing; }));
  }
  const std::size_t mark = run.bridge.mainImages().size();
  EXPECT_GE(run.lastShown(), FRAMES - 4);
  EXPECT_TRUE(run.player->seekMember(0, 0.5));  // key frame 15
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(run.ended());
  std::vector<int> after = run.shownMain();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(mark));
  // The last pictures of the member may still come before the seek is taken.
  while (!after.empty() && after.front() >= FRAMES - 4 && after.front() < FRAMES) after.erase(after.begin());
  EXPECT_EQ(after, range(15, FRAMES * MEMBERS)) << listed(after);
}

TEST_P(TripTest, AfterTheEndASeekStartsItsMemberAgain) {
  TripRun run(dir, GetParam());
  run.player->initSDFileTrip(run.members, 3);
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(run.shownMain().front(), FRAMES * 3);
  run.bridge.clear();
  ASSERT_TRUE(run.player->seekMember(1, 1.1));  // frame 33 of member 1: key frame 30
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(run.shownMain(), range(FRAMES + 30, FRAMES * MEMBERS));
}

INSTANTIATE_TEST_SUITE_P(Forms, TripTest, testing::Values(Form::SdFiles, Form::CardUnits),
                         [](const testing::TestParamInfo<Form>& param) {
                           return param.param == Form::SdFiles ? std::string("SdFiles") : std::string("CardUnits");
                         });

// A card copy that fails, outright or part way, is never put in the chunk file's place nor
// played: the member is reported unreadable and the trip goes on with the next one.
TEST(Trip, AFailedCardCopyIsNotPlayedAndTheTripGoesOnToTheNextMember) {
  const std::size_t half = memberRecording(2).pages.size() / 2 / fixtures::SD_PAGE_SIZE * fixtures::SD_PAGE_SIZE;
  const struct Case {
    const char* name;
    bool missing;           // the unit cannot be read at all
    std::size_t breaksOff;  // else: the copy breaks off after this many bytes
  } cases[] = {
      {"the copy breaks off half way", false, half},
      {"the copy breaks off at once", false, 0},
      {"the unit cannot be read", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    TempDir dir("trip-failed-copy");
    TripRun run(dir, Form::CardUnits);
    const std::uint32_t bad = card::FIRST_DATA_UNIT + 2;
    if (c.missing) run.card.units.erase(bad);
    else run.card.failAfter[bad] = c.breaksOff;
    run.player->initSDFileTrip(run.members, 0);
    ASSERT_TRUE(run.ended());

    std::vector<int> expected = range(0, FRAMES * 2);
    for (const int n : range(FRAMES * 3, FRAMES * MEMBERS)) expected.push_back(n);
    EXPECT_EQ(run.shownMain(), expected) << listed(run.shownMain());
    EXPECT_EQ(capture.count("trip member 3 of 5 unreadable: " + run.members[2]), 1u);
    EXPECT_EQ(run.player->startedPath(), run.members.back());
    // Nothing of the failed copy is left beside the chunk file, which holds the last unit.
    EXPECT_FALSE(std::filesystem::exists(TripMembers::nextChunkPath(run.card.config().chunkPath)));
    const std::vector<std::uint8_t>& last = memberRecording(MEMBERS - 1).pages;
    std::string held(last.size(), '\0');
    std::ifstream(run.card.config().chunkPath, std::ios::binary).read(held.data(), static_cast<std::streamsize>(held.size()));
    EXPECT_TRUE(held == std::string(last.begin(), last.end()));
  }
}

TEST(Trip, RefusesMembersOutsideTheTrip) {
  TempDir dir("trip-refused");
  TripRun run(dir, Form::SdFiles);
  run.player->initSDFileTrip({}, 0);
  run.player->initSDFileTrip(run.members, MEMBERS);
  EXPECT_FALSE(run.player->GetVideoEnd().has_value());
  EXPECT_FALSE(run.player->seekMember(0, 0.0));
  run.player->initSDFileTrip(run.members, 0);
  EXPECT_FALSE(run.player->seekMember(MEMBERS, 0.0));
  EXPECT_FALSE(run.player->seekMember(1, -1.0));
  EXPECT_EQ(run.player->tripMembers(), run.members);
}

}  // namespace
}  // namespace q58::player::test
