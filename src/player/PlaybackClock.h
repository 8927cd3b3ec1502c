#pragma once
#include <chrono>
#include <memory>

namespace q58::player {

// The time source and sleep of the playback engine, so that tests and benchmarks can run
// playback without waiting for real time.
// Thread: any; one instance may be used by several threads at once.
class PlaybackClock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~PlaybackClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleepFor(Duration duration) = 0;
};

// The steady clock and a real sleep.
std::shared_ptr<PlaybackClock> systemPlaybackClock();

}  // namespace q58::player
