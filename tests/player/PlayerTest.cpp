// SDFilePlayer: starting paths, the playback thread, transport, the end flag.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include "PlayerTestSupport.h"
#include "platform/Log.h"
#include "player/SDFilePlayer.h"

namespace q58::player::test {
namespace {

using namespace std::chrono_literals;

// Holds the playback thread in its first pacing sleep until released.
class Gate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    if (used_) return;
    used_ = true;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool used_ = false, held_ = false, released_ = false;
};

class PlayerTest : public testing::Test {
 protected:
  PlayerTest() {
    player = std::make_unique<SDFilePlayer>(SDFilePlayer::Config{bridge, card, dir.file("PlayerConf.js")}, clock);
  }
  ~PlayerTest() override {
    gate.release();
    player.reset();
  }

  // Waits (in real time) until the playback thread has ended.
  bool ended() {
    for (int i = 0; i < 4000; ++i) {
      if (player->GetVideoEnd() == "true") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::vector<int> shownMainNumbers() const {
    std::vector<int> out;
    for (const platform::Image& image : bridge.mainImages()) out.push_back(frameNumberOf(image));
    return out;
  }

  void gateFirstPacingSleep() {
    clock->onSleep = [this](PlaybackClock::Duration d) {
      if (d < 1s) gate.hold();
    };
  }

  TempDir dir{"player"};
  RecordingBridge bridge;
  FakeCardAccess card{dir.file("tmpVideo.sd")};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Gate gate;
  std::unique_ptr<SDFilePlayer> player;
};

// Polls condition (in real time) until it holds or ten seconds have passed.
bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST_F(PlayerTest, PlaysARecordingFileFromTheEndOfItsLeadInToItsEnd) {
  log::Capture capture;
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  const std::string path = dir.file("2014-05-01-16-30-00.sd");
  fixtures::writeSdFile(path, recording, smallRecording(12, 4, 500).pages);  // never shown
  EXPECT_EQ(player->GetVideoEnd(), std::nullopt);
  EXPECT_EQ(player->GetGPSData_Analy(), std::nullopt);

  player->initSDFileVideo(path);
  EXPECT_EQ(player->GetVideoEnd(), "false");
  ASSERT_TRUE(ended());

  EXPECT_EQ(shownMainNumbers(), range(0, 12));
  const auto sub = bridge.subImages();
  ASSERT_EQ(sub.size(), 12u);
  EXPECT_EQ(sub.back().width, 160);
  EXPECT_EQ(frameNumberOf(sub.back()), 11);
  EXPECT_EQ(bridge.mainImages().front().width, 176);
  EXPECT_TRUE(player->GetGPSData_Analy());

  const auto events = bridge.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
            (std::vector<std::string>{"hideImageButton", "showImageButton", "showLoading", "hideLoading"}));
  // The start waits for the previous thread's end only, never for a fixed while.
  for (const auto sleep : clock->sleeps()) EXPECT_LT(sleep, std::chrono::steady_clock::duration(1s));
  for (const char* line : {"stopSDFileVideo_playVideo=NO;", "playVideo=YES;", "SD檔案關閉成功"}) {
    EXPECT_EQ(capture.count(line), 1u) << line;
  }
  EXPECT_EQ(capture.count("SD檔案路徑:" + path), 1u);
  EXPECT_EQ(capture.count("SD檔案開啟成功:" + path), 1u);
}

TEST_F(PlayerTest, ACardUnitPathCopiesThatUnitAndPlaysItFromItsFirstPage) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  card.units[30] = fixtures::dataUnits(recording).at(0);
  const std::string chunk = card.config().chunkPath;
  player->initSDFileVideo(chunk + "?30");
  ASSERT_TRUE(ended());
  EXPECT_EQ(card.reads(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{30, 1}}));
  EXPECT_EQ(shownMainNumbers(), range(0, 12));

  // Play after the end restarts the same unit from the chunk file without reading the
  // card again.
  player->playSDFileVideo();
  ASSERT_TRUE(ended());
  EXPECT_EQ(card.reads().size(), 1u);
  EXPECT_EQ(bridge.mainImages().size(), 24u);
}

// A unit the camera overwrote only in part before its power was cut: the older
// recording behind the cut is never shown.
TEST_F(PlayerTest, ACardUnitCutShortPlaysOnlyTheNewerRecording) {
  const fixtures::SdRecording& newer = smallRecording(12, 4);
  fixtures::SdRecordingOptions olderOptions;
  olderOptions.mainWidth = 176, olderOptions.mainHeight = 144, olderOptions.subWidth = 160, olderOptions.subHeight = 120;
  olderOptions.frameCount = 60, olderOptions.gop = 4, olderOptions.firstFrameNumber = 500, olderOptions.hour = 9;
  card.units[30] = fixtures::cutShortUnit(newer, testsupport::cachedRecording(olderOptions));
  player->initSDFileVideo(card.config().chunkPath + "?30");
  ASSERT_TRUE(ended());
  const std::vector<int> shown = shownMainNumbers();
  ASSERT_GE(shown.size(), 10u);
  EXPECT_EQ(shown.front(), 0);
  for (int number : shown) EXPECT_LT(number, 500) << "a picture of the older recording";
}

// A card unit path comes from any client of the command server: only data units are
// copied, and the units below them (the card's layout, its mark table) are refused before
// the card is asked for.
TEST_F(PlayerTest, ACardUnitPathBelowTheFirstDataUnitIsRefusedBeforeTheCardIsAskedFor) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  const std::string chunk = card.config().chunkPath;
  const struct {
    const char* unit;
    bool copied;
  } cases[] = {{"0", false}, {"8", false}, {"9", false}, {"23", false}, {"24", true}, {"0024", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    log::Capture capture;
    card.units[24] = fixtures::dataUnits(recording).at(0);
    {
      std::ofstream(chunk, std::ios::binary | std::ios::trunc) << "earlier";
    }
    const size_t readsBefore = card.reads().size();
    player->initSDFileVideo(chunk + "?" + c.unit);
    ASSERT_TRUE(ended());
    EXPECT_EQ(card.reads().size() - readsBefore, c.copied ? 1u : 0u);
    EXPECT_EQ(card.authorizations(), 0);
    if (!c.copied) {
      EXPECT_EQ(capture.count(std::string("Refused card unit ") + std::to_string(std::stoi(c.unit)) +
                              ": recordings start at unit 24"),
                1u);
      std::ifstream in(chunk, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");  // nothing copied
      EXPECT_EQ(capture.count("SD檔案開啟成功:" + chunk), 0u);
    }
    player->stopSDFileVideo();
  }
}

TEST_F(PlayerTest, TheListPlaceholderRunsTheCardListReadAndStartsNoPlayback) {
  log::Capture capture;
  player->initSDFileVideo("/media/card/ReadUnpartitionedSpace.sd");
  // The list read runs on a worker: it asks for the card soon after.
  EXPECT_TRUE(waitFor([&] { return card.authorizations() == 1; }));
  EXPECT_TRUE(card.reads().empty());
  EXPECT_EQ(player->GetVideoEnd(), std::nullopt);
  const auto events = bridge.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
            (std::vector<std::string>{"hideImageButton", "showImageButton", "showLoading", "performOnMainThread"}));

  bridge.runPosted();
  EXPECT_EQ(bridge.events().back(), "updateUI_hideOpenBtn");
  EXPECT_EQ(capture.count("Thread Finished"), 1u);
}

// A card whose mark table read is held until the test releases it, as a slow card or an
// open password prompt holds it; then the table lists one recording.
class HeldListCard final : public card::CardAccess {
 public:
  explicit HeldListCard(std::string chunkPath) : CardAccess(configFor(std::move(chunkPath))) {}
  bool authorizeCardAccess() override { return true; }
  // No data unit can be read: the list read looks at no tail.
  card::ReadOutcome readCardUnitsInto(std::uint32_t, std::uint32_t, const std::string&) override {
    return card::ReadOutcome::Failed;
  }
  card::ReadOutcome readCardUnitStart(std::uint32_t, std::size_t, std::vector<std::uint8_t>&) override {
    return card::ReadOutcome::Failed;
  }
  card::ReadOutcome readCardUnits(std::uint32_t, std::uint32_t) override {
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    // Bounded, so a test that fails never hangs.
    changed_.wait_for(lock, 30s, [&] { return released_; });
    std::vector<char> table(2 * 512, 0);
    for (int i = 0; i < 4; ++i) table[static_cast<std::size_t>(i)] = static_cast<char>(0xfe);
    table[7] = 1;  // index 00 00 00 01
    const char time[6] = {static_cast<char>(214), 5, 1, 8, 30, 0};
    std::copy(time, time + 6, table.begin() + 204);
    table[210] = 1;
    std::ofstream(config().chunkPath, std::ios::binary | std::ios::trunc).write(table.data(), 512);
    return card::ReadOutcome::Succeeded;
  }
  bool waitUntilAsked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return asked_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static Config configFor(std::string chunkPath) {
    Config c;
    c.devicePath = "/nonexistent/disk1";
    c.chunkPath = std::move(chunkPath);
    return c;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false, released_ = false;
};

// The command that asks for the card's list returns while the card is still being read,
// the transport answers meanwhile, and the page is told once the list is written.
TEST_F(PlayerTest, TheCardListIsReadOnAWorkerWhileTheTransportAnswers) {
  HeldListCard held(dir.file("tmpVideo.sd"));
  const std::string conf = dir.file("PlayerConf.js");
  auto listPlayer = std::make_unique<SDFilePlayer>(SDFilePlayer::Config{bridge, held, conf}, clock);
  std::thread command([&] { listPlayer->initSDFileVideo("/media/card/ReadUnpartitionedSpace.sd"); });
  ASSERT_TRUE(held.waitUntilAsked());
  // The command's own thread is free again before the card has answered.
  std::atomic<bool> returned{false};
  std::thread watch([&] {
    command.join();
    returned = true;
  });
  const bool freed = waitFor([&] { return returned.load(); });
  EXPECT_TRUE(freed) << "the command waited for the card";
  EXPECT_EQ(listPlayer->GetVideoEnd(), std::nullopt);
  EXPECT_FALSE(listPlayer->timeline().playing);
  EXPECT_FALSE(std::filesystem::exists(conf));
  held.release();
  watch.join();

  EXPECT_TRUE(waitFor([&] {
    bridge.runPosted();
    const auto events = bridge.events();
    return std::find(events.begin(), events.end(), "updateUI_List") != events.end();
  }));
  std::ifstream in(conf);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("ts_path = [\"" + dir.file("tmpVideo.sd") + "?24\"];"), std::string::npos) << written;
  listPlayer.reset();
}

// The indicator shown for the start goes with the thread: it is never left up over a
// window where nothing is being read (with listBtn enabled over the list).
TEST_F(PlayerTest, AFileThatCannotBeOpenedEndsAtOnceAndTakesTheIndicatorDown) {
  log::Capture capture;
  player->initSDFileVideo(dir.file("missing.sd"));
  ASSERT_TRUE(ended());
  EXPECT_EQ(capture.count("SD檔案開啟失敗"), 1u);
  EXPECT_EQ(capture.count("SD檔案關閉成功"), 1u);
  const auto events = bridge.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "showLoading"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "hideLoading"), 1);
  EXPECT_LT(std::find(events.begin(), events.end(), "showLoading") - events.begin(),
            std::find(events.begin(), events.end(), "hideLoading") - events.begin());
}

TEST_F(PlayerTest, ANewStartForgetsThePreviousRecordingsTelemetry) {
  player->initSDFileVideo(writeRecordingFile(dir, "a.sd", smallRecording(12, 4)));
  ASSERT_TRUE(ended());
  auto pair = player->GetGPSData_Analy();
  ASSERT_TRUE(pair);
  ASSERT_FALSE((*pair)[1].empty());
  player->initSDFileVideo(dir.file("missing.sd"));
  ASSERT_TRUE(ended());
  EXPECT_EQ(player->GetGPSData_Analy(), (std::array<std::string, 2>{}));
}

TEST_F(PlayerTest, AStopEndsThePlaybackThreadInTheMiddleOfAWait) {
  const std::string path = writeRecordingFile(dir, "a.sd", smallRecording(12, 4));
  gateFirstPacingSleep();
  player->initSDFileVideo(path);
  gate.waitUntilHeld();
  player->stopSDFileVideo();
  gate.release();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(bridge.mainImages().empty());  // the first frame was still waiting
}

TEST_F(PlayerTest, ANewStartStopsThePlayingRecordingFirst) {
  const std::string first = writeRecordingFile(dir, "a.sd", smallRecording(12, 4));
  const std::string second = writeRecordingFile(dir, "b.sd", smallRecording(12, 4, 500));
  gateFirstPacingSleep();
  player->initSDFileVideo(first);
  gate.waitUntilHeld();

  std::thread starter([&] { player->initSDFileVideo(second); });
  // The new start has stopped the first recording and now waits for its thread.
  waitFor([&] {
    const auto events = bridge.events();
    return std::count(events.begin(), events.end(), "hideImageButton") == 2;
  });
  gate.release();
  starter.join();
  ASSERT_TRUE(ended());
  EXPECT_EQ(shownMainNumbers(), range(500, 512));
}

TEST_F(PlayerTest, PauseHoldsThePicturePacingReachedAndPlayShowsEveryFrameAfterIt) {
  const fixtures::SdRecording& recording = smallRecording(60, 30);
  const std::string path = writeRecordingFile(dir, "a.sd", recording);
  // Runs on the playback thread: pause at the 20th pacing sleep, play after 5 pause polls.
  std::atomic<int> pacingSleeps{0}, pausePolls{0};
  std::atomic<bool> resumed{false};
  clock->onSleep = [&](PlaybackClock::Duration d) {
    if (d >= 1s || resumed) return;
    if (pausePolls > 0 || ++pacingSleeps == 20) {
      player->pauseSDFileVideo();
      if (++pausePolls == 5) {
        resumed = true;
        player->playSDFileVideo();  // playing: only the direction changes
      }
    }
  };
  player->initSDFileVideo(path);
  ASSERT_TRUE(ended());
  EXPECT_GE(pausePolls.load(), 5);
  // Frames the decoding pipeline held when the pause came are neither shown during it
  // nor lost: each picture comes once, in order.
  const std::vector<int> shown = shownMainNumbers();
  EXPECT_EQ(shown, range(0, 60)) << [&] {
    std::string all;
    for (const int n : shown) all += std::to_string(n) + " ";
    return all;
  }();
  const std::vector<platform::Image> sub = bridge.subImages();
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(frameNumberOf(sub.back()), 59);
}

TEST_F(PlayerTest, PathsThatCannotBePlayedEndAtOnceAndLeaveTheNextStartAndTheEndFree) {
  const std::string good = writeRecordingFile(dir, "good.sd", smallRecording(12, 4));
  const std::string fifo = dir.file("x.sd");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir.file("folder.sd"));
  const std::pair<const char*, std::string> paths[] = {
      {"FIFO", fifo}, {"folder", dir.file("folder.sd")}, {"/dev/zero", "/dev/zero"}, {"missing", dir.file("none.sd")}};
  for (const auto& [name, path] : paths) {
    SCOPED_TRACE(name);
    log::Capture capture;
    // Followed by a normal start...
    player->initSDFileVideo(path);
    ASSERT_TRUE(ended());
    EXPECT_EQ(capture.count("SD檔案開啟失敗"), 1u);
    const std::size_t before = bridge.mainImages().size();
    player->initSDFileVideo(good);
    ASSERT_TRUE(ended());
    EXPECT_EQ(bridge.mainImages().size() - before, 12u);

    // ... and by the end of the player, as quitting ends it.
    player->initSDFileVideo(path);
    player.reset();
    EXPECT_EQ(SDFilePlayer::playbackThreadsAlive(), 0);
    player = std::make_unique<SDFilePlayer>(SDFilePlayer::Config{bridge, card, dir.file("PlayerConf.js")}, clock);
  }
}

// A start that is refused leaves the started path and the position naming what was shown
// before, so that a snapshot or a route never answers for a recording that does not play.
TEST_F(PlayerTest, ARefusedStartChangesNeitherTheStartedPathNorThePosition) {
  const std::string good = writeRecordingFile(dir, "good.sd", smallRecording(12, 4));
  const std::string fifo = dir.file("x.sd");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir.file("folder.sd"));
  player->initSDFileVideo(good);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(waitFor([&] { return player->timeline().duration > 0; }));
  const SDFilePlayer::Timeline shown = player->timeline();
  ASSERT_GT(shown.position, 0);
  EXPECT_EQ(player->startedPath(), good);

  const std::pair<const char*, std::string> refused[] = {{"FIFO", fifo},
                                                         {"folder", dir.file("folder.sd")},
                                                         {"/dev/zero", "/dev/zero"},
                                                         {"missing", dir.file("none.sd")},
                                                         {"card unit below the data", card.config().chunkPath + "?3"}};
  for (const auto& [name, path] : refused) {
    SCOPED_TRACE(name);
    player->initSDFileVideo(path);
    ASSERT_TRUE(ended());
    EXPECT_EQ(player->startedPath(), good);
    const SDFilePlayer::Timeline after = player->timeline();
    EXPECT_EQ(after.position, shown.position);
    EXPECT_EQ(after.duration, shown.duration);
  }
  // A start that is taken changes both.
  const std::string next = writeRecordingFile(dir, "next.sd", smallRecording(30, 10));
  player->initSDFileVideo(next);
  ASSERT_TRUE(ended());
  EXPECT_EQ(player->startedPath(), next);
  EXPECT_TRUE(waitFor([&] { return player->timeline().duration > shown.duration; }));
}

// A blocked thread keeps the next start from taking its decoders, and the player's end
// waits for it: the thread uses the bridge and the card, which go right after the player.
TEST_F(PlayerTest, AThreadBlockedInTheSystemHoldsUpTheNextStartAndTheEndWaitsForIt) {
  log::Capture capture;
  // The copy of a card unit waits, as for a password prompt nobody answers.
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  card.whileReading = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answered; });
  };
  card.units[30] = fixtures::dataUnits(smallRecording(12, 4)).at(0);
  player->initSDFileVideo(card.config().chunkPath + "?30");
  ASSERT_TRUE(waitFor([&] { return !card.reads().empty(); }));

  player->initSDFileVideo(writeRecordingFile(dir, "b.sd", smallRecording(12, 4)));
  EXPECT_TRUE(capture.contains("not started"));
  EXPECT_EQ(player->GetVideoEnd(), "false");
  EXPECT_TRUE(bridge.mainImages().empty());

  // The prompt is answered only once the end has said it waits.
  std::thread user([&] {
    waitFor([&] { return capture.contains("playback thread still busy at the end"); });
    {
      std::lock_guard lock(mutex);
      answered = true;
    }
    changed.notify_all();
  });
  player.reset();
  user.join();
  EXPECT_TRUE(capture.contains("waiting for it to end"));
  // The thread had ended when the player's end returned, and showed nothing: it was stopped.
  EXPECT_EQ(SDFilePlayer::playbackThreadsAlive(), 0);
  EXPECT_TRUE(bridge.mainImages().empty());
}

// A start while the card copy of the previous one waits for its password prompt: that copy
// is given up, and the new recording plays at once instead of being refused.
TEST_F(PlayerTest, ANewStartDoesNotWaitForACardCopyWaitingForItsPrompt) {
  log::Capture capture;
  const std::string image = dir.file("card.img");
  std::ofstream(image, std::ios::binary).close();
  ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(31 * card::CARD_UNIT_SIZE)), 0);
  // pkexec's stand-in: the copy of unit 30 waits, as for a prompt nobody answers (bounded).
  const std::string prompted = dir.file("prompted");
  const std::string elevate = dir.file("elevate");
  const std::string answered = dir.file("answered");
  std::ofstream(elevate) << "#!/bin/sh\ncase \"$*\" in *' 30 1')\n  : > '" << prompted
                         << "'\n  n=0; while [ -e '" << prompted << "' ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
                         << "  \"$@\"; : > '" << answered << "'; exit 0;;\nesac\nexec \"$@\"\n";
  ASSERT_EQ(::chmod(elevate.c_str(), 0755), 0);
  ::setenv("Q58_TEST_CARD_DEVICE", image.c_str(), 1);
  card::CardAccess::Config config;
  config.devicePath = dir.file("no-device");
  config.chunkPath = dir.file("tmpVideo.sd");
  config.elevationCommand = {elevate};
  config.readHelperPath = Q58_IMAGE_CARD_READER;
  card::CardAccess prompting(config);
  auto waiting = std::make_unique<SDFilePlayer>(SDFilePlayer::Config{bridge, prompting, dir.file("PlayerConf.js")}, clock);

  waiting->initSDFileVideo(config.chunkPath + "?30");
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(prompted); }));
  waiting->initSDFileVideo(writeRecordingFile(dir, "b.sd", smallRecording(12, 4)));
  EXPECT_FALSE(capture.contains("not started"));
  EXPECT_TRUE(waitFor([&] { return waiting->GetVideoEnd() == "true"; }));
  EXPECT_EQ(shownMainNumbers(), range(0, 12));
  EXPECT_FALSE(std::filesystem::exists(config.chunkPath));  // nothing of the copy given up
  std::filesystem::remove(prompted);  // the prompt is answered: the helper finds nobody listening
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(answered); }));
  waiting.reset();
  ::unsetenv("Q58_TEST_CARD_DEVICE");
}

TEST_F(PlayerTest, DestroyingAPlayingPlayerEndsItsThread) {
  const std::string path = writeRecordingFile(dir, "a.sd", smallRecording(60, 30));
  player->initSDFileVideo(path);
  player->setRate(0.001);
  player.reset();
  SUCCEED();
}

}  // namespace
}  // namespace q58::player::test
