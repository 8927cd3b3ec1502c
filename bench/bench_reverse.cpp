// Reverse play beside forward play on a generated 1280x720 + 640x480 recording (30 fps, a
// key frame every 30 frames), with easy and with camera-like pictures:
//  - forwards and backwards with pacing off: pictures shown per second and decoder calls
//    per shown picture;
//  - backwards at rate 1 with real pacing: main pictures per second and the longest gap;
//  - the time from the reverse command to the first reverse picture, at eight places
//    across a group, while playing at rate 1.
//
// usage: bench_reverse [frames per stream, default 300] [easy | camera-like: that case only]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SdRecording.h"
#include "platform/fake/NullPageBridge.h"
#include "player/FrameDecoder.h"
#include "player/PageFile.h"
#include "player/PlaybackEngine.h"
#include "player/SubStreamThread.h"

namespace {

using namespace q58;
using bench::Clock;

// Notes when each main picture reaches the window; calls onMain on the thread that hands
// it on (the converter thread).
class TimingBridge final : public platform::NullPageBridge {
 public:
  void setMainImage(platform::Image) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    times_.push_back(now);
    if (onMain) onMain(times_.size());
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::function<void(std::size_t)> onMain;

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// A decoder and a playback engine reading one recording file, as the player sets them up:
// the sub stream decoded and the main stream converted on threads of their own.
struct Rig {
  Rig(platform::PageBridge& bridge, const std::string& path, player::PlayDirection direction, double rate)
      : decoder(bridge),
        converter(decoder),
        frames(decoder),
        clock(*player::systemPlaybackClock(), frames),
        engine({transport, frames, telemetry, clock}, player::FileKind::Recording) {
    decoder.initFFMpeg();
    transport.playVideo = true;
    transport.playDirect = direction;
    transport.rate = rate;
    if (!file.open(path)) throw std::runtime_error("cannot open " + path);
  }
  void seekToEnd(const std::string& path) { file.seek(static_cast<std::int64_t>(std::filesystem::file_size(path))); }

  player::FrameDecoder decoder;
  player::MainConverterThread converter;
  player::SubStreamThread frames;
  player::CatchUpClock clock;
  player::Transport transport;
  telemetry::TelemetryPairHolder telemetry;
  player::PlaybackEngine engine;
  player::PageFile file;
};

struct Figures {
  double seconds = 0;
  std::uint64_t mainShown = 0, subShown = 0, decodeCalls = 0;
  std::size_t mainPictureBytes = 0, subPictureBytes = 0, cacheBytes = 0;
  double shownPerSecond() const { return static_cast<double>(mainShown + subShown) / seconds; }
  double callsPerShown() const { return static_cast<double>(decodeCalls) / static_cast<double>(mainShown + subShown); }
};

// One reading of the whole file with pacing off: forwards from its start, or backwards
// from its end.
Figures read(const std::string& path, bool reverse) {
  platform::NullPageBridge bridge;
  Rig rig(bridge, path, reverse ? player::PlayDirection::Reverse : player::PlayDirection::Play, 0.0);  // no pacing
  if (reverse) rig.seekToEnd(path);
  const auto start = Clock::now();
  if (reverse) {
    rig.engine.backtrackVideo(rig.file);
  } else {
    rig.engine.playVideo(rig.file);
  }
  rig.frames.catchUp();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.mainShown = rig.decoder.mainCounters().shown;
  f.subShown = rig.decoder.subCounters().shown;
  f.decodeCalls = rig.decoder.mainCounters().decodeCalls + rig.decoder.subCounters().decodeCalls;
  f.mainPictureBytes = rig.engine.groupCache().pictureBytes(player::StreamId::Main);
  f.subPictureBytes = rig.engine.groupCache().pictureBytes(player::StreamId::Sub);
  f.cacheBytes = rig.engine.groupCache().bytes();
  return f;
}

struct Paced {
  double picturesPerSecond = 0;
  double longestGapMs = 0;
  std::size_t shown = 0;
};

// Backwards from the end at rate 1 for up to `seconds`.
Paced reverseAtRateOne(const std::string& path, double seconds) {
  TimingBridge bridge;
  Rig rig(bridge, path, player::PlayDirection::Reverse, 1.0);
  rig.seekToEnd(path);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bridge.onMain = [&](std::size_t) {
    if (Clock::now() >= deadline) rig.transport.playVideo = false;
  };
  rig.engine.backtrackVideo(rig.file);
  rig.frames.catchUp();
  const std::vector<Clock::time_point> times = bridge.times();
  Paced p;
  p.shown = times.size();
  // From the second picture on: the first one waits for the command's searches.
  if (times.size() > 2) {
    p.picturesPerSecond =
        static_cast<double>(times.size() - 2) / std::chrono::duration<double>(times.back() - times[1]).count();
    for (std::size_t i = 2; i < times.size(); ++i) {
      p.longestGapMs = std::max(p.longestGapMs, std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
  }
  return p;
}

// Plays forwards with pacing off up to the main picture `at`, then, as a user's reverse
// command would, switches to reverse at rate 1; the milliseconds until the next picture.
double firstReversePicture(const std::string& path, std::size_t at) {
  TimingBridge bridge;
  Rig rig(bridge, path, player::PlayDirection::Play, 0.0);
  player::Transport& transport = rig.transport;
  Clock::time_point command{};
  bridge.onMain = [&](std::size_t count) {
    if (count == at) {
      transport.rate = 1.0;
      transport.playDirect = player::PlayDirection::Reverse;
      command = Clock::now();
    } else if (count == at + 1) {
      transport.playVideo = false;
    }
  };
  while (transport.playVideo.load()) {
    if (transport.playDirect.load() == player::PlayDirection::Reverse) {
      rig.engine.backtrackVideo(rig.file);
    } else {
      rig.engine.playVideo(rig.file);
    }
  }
  rig.frames.catchUp();
  const std::vector<Clock::time_point> times = bridge.times();
  if (times.size() <= at) throw std::runtime_error("no reverse picture");
  return std::chrono::duration<double, std::milli>(times[at] - command).count();
}

void runCase(const char* label, bool cameraLike, int frames, const std::filesystem::path& dir) {
  std::printf("== %s: %d frames per stream (1280x720 and 640x480, 30 fps, key frame every 30)\n", label, frames);
  fixtures::SdRecordingOptions options;
  options.frameCount = frames;
  options.cameraLike = cameraLike;
  const std::string sd = (dir / (std::string(label) + ".sd")).string();
  fixtures::writeSdFile(sd, fixtures::makeSdRecording(options));

  // Best of two, alternating, so that load from elsewhere falls on both alike. Reverse play
  // never reads the first page after the lead-in, so it shows every group but the first.
  Figures forward, reverse;
  for (int i = 0; i < 2; ++i) {
    const Figures f = read(sd, false);
    if (i == 0 || f.seconds < forward.seconds) forward = f;
    const Figures r = read(sd, true);
    if (i == 0 || r.seconds < reverse.seconds) reverse = r;
  }
  auto print = [&](const char* name, const Figures& f) {
    std::printf("%-12s %-8s pacing off: %7.1f pictures/s (%llu main + %llu sub in %.2f s), %.2f decoder calls a picture\n",
                label, name, f.shownPerSecond(), static_cast<unsigned long long>(f.mainShown),
                static_cast<unsigned long long>(f.subShown), f.seconds, f.callsPerShown());
  };
  print("forward", forward);
  print("reverse", reverse);
  std::printf("%-12s reverse / forward: %.2f (target >= 0.50); decoder calls a picture %.2f (target <= 1.20)  [%s]\n",
              label, reverse.shownPerSecond() / forward.shownPerSecond(), reverse.callsPerShown(),
              bench::loadNote().c_str());

  std::printf("%-12s kept pictures: main %zu KiB, sub %zu KiB; a group of 30 of both streams %.1f MiB\n", label,
              reverse.mainPictureBytes >> 10, reverse.subPictureBytes >> 10,
              30.0 * static_cast<double>(reverse.mainPictureBytes + reverse.subPictureBytes) / (1 << 20));

  const Paced paced = reverseAtRateOne(sd, std::min(8.0, frames / 30.0 - 2.0));
  std::printf("%-12s reverse at rate 1: %.1f main pictures/s (target 30), longest gap %.0f ms, %zu shown  [%s]\n", label,
              paced.picturesPerSecond, paced.longestGapMs, paced.shown, bench::loadNote().c_str());

  std::vector<double> latencies;
  for (std::size_t k = 0; k < 8; ++k) latencies.push_back(firstReversePicture(sd, 62 + 4 * k));
  std::sort(latencies.begin(), latencies.end());
  std::printf("%-12s first reverse picture after the command: median %.0f ms, worst %.0f ms of 8 (target <= 150)  [%s]\n\n",
              label, latencies[latencies.size() / 2], latencies.back(), bench::loadNote().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string only = argc > 2 ? argv[2] : "";
  return bench::runInScratchFolder("bench_reverse", [&](const std::filesystem::path& dir) {
    std::printf("reverse play keeps up to %zu MiB of decoded pictures\n\n", player::DEFAULT_GROUP_CACHE_BYTES >> 20);
    if (only != "camera-like") runCase("easy", false, frames, dir);
    if (only != "easy") runCase("camera-like", true, frames, dir);
  });
}
