/*
 * Backs the playback clock with the steady clock, which never runs backwards, and a real thread
 * sleep, through one instance that all callers share.
 */
#include "player/PlaybackClock.h"

#include <thread>

namespace q58::player {
namespace {

class SystemClock final : public PlaybackClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<PlaybackClock> systemPlaybackClock() {
  static const std::shared_ptr<PlaybackClock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace q58::player
