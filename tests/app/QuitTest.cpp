// Quit during playback: the playback thread ends before the delegate and the card it uses
// go, even when it is blocked in a card copy past the player's usual two seconds.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "AppTestSupport.h"
#include "WaitFor.h"

namespace q58::testing {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  return testsupport::waitFor(condition, limit);
}

// When a copy waits and when it may go on; shared, so that it outlives the card.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

// A card whose copies wait at the gate, as for a password prompt nobody answers, then
// note that they returned in the card itself (which must still be there).
class GatedCard final : public card::CardAccess {
 public:
  GatedCard(Config config, std::shared_ptr<Gate> gate) : CardAccess(std::move(config)), gate_(std::move(gate)) {}
  card::ReadOutcome readCardUnits(std::uint32_t, std::uint32_t) override { return wait(); }
  card::ReadOutcome readCardUnitsInto(std::uint32_t, std::uint32_t, const std::string&) override { return wait(); }

 private:
  card::ReadOutcome wait() {
    {
      std::unique_lock lock(gate_->mutex);
      gate_->entered = true;
      gate_->changed.notify_all();
      gate_->changed.wait(lock, [this] { return gate_->open; });
    }
    ++returned_;
    return card::ReadOutcome::Failed;
  }
  std::shared_ptr<Gate> gate_;
  int returned_ = 0;
};

class Quit : public AppFixture {};

TEST_F(Quit, DuringABlockedCardCopyThePlaybackThreadEndsBeforeTheDelegateAndTheCard) {
  auto gate = std::make_shared<Gate>();
  telemetryService = std::make_unique<telemetry::TelemetryService>((root / "resources" / "ffmpeg").string());
  card::CardAccess::Config cardConfig;
  cardConfig.devicePath = (root / "no-card").string();
  cardConfig.chunkPath = (root / "Documents" / "tmpVideo.sd").string();
  cardAccess = std::make_unique<GatedCard>(cardConfig, gate);
  ownedDelegate = std::make_unique<app::WGAppDelegate>(app::WGAppDelegate::Config{
      desktop, folders, 0, lists, *telemetryService, *cardAccess, "en_US", "UTC", developerTestFile, RUN_KEY});
  ownedDelegate->applicationDidFinishLaunching();

  ownedDelegate->initSDFileVideo(cardConfig.chunkPath + "?30");
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->entered; }));
  }

  // The prompt is answered only after the player's end has waited its usual bound.
  std::thread user([&] {
    waitUntil([&] { return logs.contains("playback thread still busy at the end"); }, 60s);
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  });
  // What "/quit.html" and the end of main do: stop, then the delegate goes, then the card.
  ownedDelegate->stopSDFileVideo();
  ownedDelegate.reset();
  cardAccess.reset();
  user.join();

  EXPECT_EQ(player::SDFilePlayer::playbackThreadsAlive(), 0) << "a playback thread outlived the delegate";
  // Had one been left running, it would now use the freed card and bridge (which the
  // sanitizer reports); it is given the time to do so.
  EXPECT_TRUE(waitUntil([] { return player::SDFilePlayer::playbackThreadsAlive() == 0; }, 30s));
}

}  // namespace
}  // namespace q58::testing
