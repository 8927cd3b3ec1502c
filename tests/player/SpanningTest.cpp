// One recording laid over consecutive units (a drive, as the camera writes it over its
// card): played as a trip of its units, it is one stream. No picture is lost or damaged
// at a unit edge, forwards, backwards or in steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "PlayerTestSupport.h"
#include "player/SDFilePlayer.h"
#include "WaitFor.h"

namespace q58::player::test {
namespace {

using namespace std::chrono_literals;

std::vector<int> numbers(const std::vector<platform::Image>& images) {
  std::vector<int> out;
  for (const platform::Image& image : images) out.push_back(frameNumberOf(image));
  return out;
}

std::vector<int> range(int from, int to, int step = 1) {
  std::vector<int> out;
  for (int i = from; step > 0 ? i < to : i > to; i += step) out.push_back(i);
  return out;
}

enum class Form { SdFiles, CardUnits };

const std::vector<platform::Image>& referenceMain() {
  static const std::vector<platform::Image> pictures = referenceDecode(spanningRecording().recording.main.frames);
  return pictures;
}

// The recording's units as the members of a trip: card units, or ".sd" files each
// holding one unit.
struct SpanRun {
  SpanRun(const TempDir& dir, Form form)
      : card(dir.file("tmpVideo.sd")),
        player(std::make_unique<SDFilePlayer>(SDFilePlayer::Config{bridge, card, dir.file("PlayerConf.js")}, clock)) {
    const SpanningRecording& span = spanningRecording();
    for (std::size_t u = 0; u < span.units.size(); ++u) {
      if (form == Form::SdFiles) {
        fixtures::SdRecording unit;
        unit.pages = span.units[u];
        members.push_back(writeRecordingFile(dir, "unit" + std::to_string(u) + ".sd", unit));
      } else {
        const auto number = static_cast<std::uint32_t>(card::FIRST_DATA_UNIT + u);
        card.units[number] = span.units[u];
        members.push_back(card.config().chunkPath + "?" + std::to_string(number));
      }
    }
  }
  ~SpanRun() { player.reset(); }

  template <class Condition>
  bool waitFor(Condition condition) {
    return testsupport::waitFor(condition, 20s);
  }
  bool ended() {
    return waitFor([&] { return player->GetVideoEnd() == "true"; });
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
  // The member and frame within it that picture n of the recording is.
  static std::pair<std::size_t, int> memberFrameOf(int n) {
    const auto& units = spanningRecording().unitFrames;
    for (std::size_t u = 0; u < units.size(); ++u) {
      if (n >= units[u].first && n < units[u].second) return {u, n - units[u].first};
    }
    return {units.size(), 0};
  }
  bool positionIs(int n) {
    const auto [member, frame] = memberFrameOf(n);
    return waitFor([&, member = member, frame = frame] {
      const SDFilePlayer::Timeline t = player->timeline();
      return t.member == member && std::abs(t.position * 30 - frame) < 1e-6;
    });
  }
  // Each picture shown from `from` on is the reference picture of the number it shows.
  void expectPicturesMatch(std::size_t from = 0) const {
    const std::vector<platform::Image> main = bridge.mainImages();
    for (std::size_t i = from; i < main.size(); ++i) {
      const int n = frameNumberOf(main[i]);
      ASSERT_GE(n, 0) << "picture " << i << " has no number";
      ASSERT_LT(n, static_cast<int>(referenceMain().size()));
      EXPECT_LT(pictureDifference(main[i], referenceMain()[static_cast<std::size_t>(n)]), 1.0)
          << "picture " << i << " (frame " << n << ") differs from the reference";
    }
  }

  RecordingBridge bridge;
  FakeCardAccess card;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<SDFilePlayer> player;
  std::vector<std::string> members;
};

class SpanningTest : public testing::TestWithParam<Form> {
 protected:
  TempDir dir{"spanning"};
};

TEST_P(SpanningTest, ForwardPlayShowsEveryPictureOnceAcrossTheUnitEdges) {
  SpanRun run(dir, GetParam());
  run.player->initSDFileTrip(run.members, 0);
  ASSERT_TRUE(run.ended());
  const int frames = static_cast<int>(spanningRecording().recording.main.frames.size());
  EXPECT_EQ(run.shownMain(), range(0, frames)) << [&] { std::string o; for (int v : run.shownMain()) o += std::to_string(v) + " "; return o; }();
  run.expectPicturesMatch();
  EXPECT_EQ(numbers(run.bridge.subImages()), range(0, frames)) << testing::PrintToString(numbers(run.bridge.subImages()));
  EXPECT_EQ(run.player->timeline().member, 2u);
}

// Reverse play from the last unit back into the first: every picture once, in order,
// across both edges, each the reference's.
TEST_P(SpanningTest, ReversePlayShowsEveryPictureOnceBackAcrossBothEdges) {
  SpanRun run(dir, GetParam());
  std::atomic<int> turnedAt{-1};
  run.atSleep([&] {
    if (turnedAt.load() < 0 && run.lastShown() >= 85) {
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
  const std::vector<int> backwards(turn + 1, shown.end());
  ASSERT_FALSE(backwards.empty());
  // Reverse play begins a picture or two back (with the page before the last one read)
  // and ends with the first unit's second group: the key frame of its first lies in the
  // first page, which reverse play never reads.
  EXPECT_GE(backwards.front(), 80);
  EXPECT_LE(backwards.back(), 30);
  EXPECT_EQ(backwards, range(backwards.front(), backwards.back() - 1, -1)) << testing::PrintToString(shown);
  run.expectPicturesMatch(static_cast<std::size_t>(turn - shown.begin()) + 1);
}

// Paused before each edge, steps forward over it and back again show each picture in
// turn (not the next key frame), and the position follows, member and time.
TEST_P(SpanningTest, StepsOverEachEdgeShowTheNextAndThePreviousPicture) {
  for (std::size_t edge = 0; edge < 2; ++edge) {
    const int crossing = spanningRecording().crossing[edge];
    SCOPED_TRACE("edge after frame " + std::to_string(crossing));
    SpanRun run(dir, GetParam());
    std::atomic<bool> paused{false};
    run.atSleep([&] {
      if (!paused.load() && run.lastShown() >= crossing - 3) {
        paused = true;
        run.player->pauseSDFileVideo();
      }
    });
    run.player->initSDFileTrip(run.members, edge);
    ASSERT_TRUE(run.waitFor([&] { return paused.load() && !run.player->timeline().playing; }));
    const int pausedAt = run.lastShown();
    ASSERT_TRUE(run.positionIs(pausedAt));
    ASSERT_LT(pausedAt, crossing);
    const std::size_t mark = run.bridge.mainImages().size();
    for (int n = pausedAt + 1; n <= crossing + 4; ++n) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(run.player->stepSDFileVideo(StepDirection::Forward));
      ASSERT_TRUE(run.waitFor([&] { return run.lastShown() == n; })) << "shows " << run.lastShown();
      EXPECT_TRUE(run.positionIs(n));
    }
    for (int n = crossing + 3; n >= crossing - 2; --n) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(run.player->stepSDFileVideo(StepDirection::Back));
      ASSERT_TRUE(run.waitFor([&] { return run.lastShown() == n; })) << "shows " << run.lastShown();
      EXPECT_TRUE(run.positionIs(n));
    }
    run.expectPicturesMatch(mark);
    // Play goes on from there, every picture once to the end.
    const std::size_t resumed = run.bridge.mainImages().size();
    run.player->playSDFileVideo();
    ASSERT_TRUE(run.ended());
    const std::vector<int> shown = run.shownMain();
    const int frames = static_cast<int>(spanningRecording().recording.main.frames.size());
    EXPECT_EQ(std::vector<int>(shown.begin() + static_cast<std::ptrdiff_t>(resumed), shown.end()),
              range(crossing - 1, frames))
        << testing::PrintToString(shown);
    run.expectPicturesMatch(resumed);
  }
}

// A seek to a time before a unit's first key frame, or into a unit that has none, shows
// that very picture, decoded from the key frame in the unit before, and plays on; the
// position is the member and time asked for.
TEST_P(SpanningTest, ASeekBeforeAUnitsFirstKeyFrameLandsOnThePictureAsked) {
  const int frames = static_cast<int>(spanningRecording().recording.main.frames.size());
  const struct Case {
    std::size_t member;
    double seconds;
  } cases[] = {{1, 0.1}, {1, 0.0}, {2, 0.2}};
  for (const Case& c : cases) {
    const int picture = spanningRecording().unitFrames[c.member].first + static_cast<int>(std::lround(c.seconds * 30));
    SCOPED_TRACE("picture " + std::to_string(picture));
    SpanRun run(dir, GetParam());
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
    EXPECT_EQ(std::vector<int>(shown.begin() + static_cast<std::ptrdiff_t>(mark.load()), shown.end()),
              range(picture, frames))
        << testing::PrintToString(shown);
    run.expectPicturesMatch(mark.load());
  }
}

// Paused, the same seek shows the picture at once, with the position.
TEST_P(SpanningTest, APausedSeekBeforeAUnitsFirstKeyFrameShowsThePictureAsked) {
  SpanRun run(dir, GetParam());
  std::atomic<bool> paused{false};
  run.atSleep([&] {
    if (!paused.load() && run.lastShown() >= 5) {
      paused = true;
      run.player->pauseSDFileVideo();
    }
  });
  run.player->initSDFileTrip(run.members, 0);
  ASSERT_TRUE(run.waitFor([&] { return paused.load() && !run.player->timeline().playing; }));
  const int picture = spanningRecording().unitFrames[1].first + 9;
  ASSERT_TRUE(run.player->seekMember(1, 0.3));
  ASSERT_TRUE(run.waitFor([&] { return run.lastShown() == picture; })) << "shows " << run.lastShown();
  EXPECT_TRUE(run.positionIs(picture));
  const std::size_t mark = run.bridge.mainImages().size() - 1;
  ASSERT_TRUE(run.player->stepSDFileVideo(StepDirection::Forward));
  ASSERT_TRUE(run.waitFor([&] { return run.lastShown() == picture + 1; })) << "shows " << run.lastShown();
  EXPECT_TRUE(run.positionIs(picture + 1));
  run.expectPicturesMatch(mark);
  run.player->stopSDFileVideo();
  ASSERT_TRUE(run.ended());
}

INSTANTIATE_TEST_SUITE_P(Forms, SpanningTest, testing::Values(Form::SdFiles, Form::CardUnits),
                         [](const testing::TestParamInfo<Form>& param) {
                           return param.param == Form::SdFiles ? std::string("SdFiles") : std::string("CardUnits");
                         });

}  // namespace
}  // namespace q58::player::test
