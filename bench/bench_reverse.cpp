// Reverse play against forward play on a generated 1280x720 + 640x480 recording (key
// frame every 30 frames) with pacing off: pictures shown per second and decoder calls per
// shown picture. Reverse play rebuilds each P-frame from its group's key frame, so its
// cost grows with the group length; this is the figure to improve on.
//
// usage: bench_reverse [frames per stream, default 300]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SdRecording.h"
#include "platform/fake/NullPageBridge.h"
#include "player/FrameDecoder.h"
#include "player/PageFile.h"
#include "player/PlaybackEngine.h"

namespace {

using namespace q58;

using NullBridge = platform::NullPageBridge;

struct Figures {
  double seconds = 0;
  std::uint64_t mainShown = 0, subShown = 0, decodeCalls = 0;
  double shownPerSecond() const { return (mainShown + subShown) / seconds; }
  double callsPerShown() const { return static_cast<double>(decodeCalls) / static_cast<double>(mainShown + subShown); }
};

// One reading of the whole file: forwards from its start, or backwards from its end.
Figures read(const std::string& path, bool reverse) {
  NullBridge bridge;
  player::FrameDecoder decoder(bridge);
  decoder.initFFMpeg();
  player::Transport transport;
  transport.playVideo = true;
  transport.rate = 0.0;  // no pacing
  transport.playDirect = reverse ? player::DIRECT_REVERSE : player::DIRECT_PLAY;
  telemetry::TelemetryPairHolder telemetry;
  player::PlaybackEngine engine({transport, decoder, telemetry, *player::systemPlaybackClock()},
                                player::FileKind::Recording);
  player::PageFile file;
  if (!file.open(path)) throw std::runtime_error("cannot open " + path);
  if (reverse) file.seek(static_cast<std::int64_t>(std::filesystem::file_size(path)));
  const auto start = std::chrono::steady_clock::now();
  if (reverse) {
    engine.backtrackVideo(file);
  } else {
    engine.playVideo(file);
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.mainShown = decoder.mainCounters().shown;
  f.subShown = decoder.subCounters().shown;
  f.decodeCalls = decoder.mainCounters().decodeCalls + decoder.subCounters().decodeCalls;
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-8s %7.1f pictures/s  (%llu main + %llu sub shown in %.2f s), %.2f decoder calls per picture\n", name,
              f.shownPerSecond(), static_cast<unsigned long long>(f.mainShown),
              static_cast<unsigned long long>(f.subShown), f.seconds, f.callsPerShown());
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("q58-bench-reverse-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  try {
    std::printf("generating %d frames per stream (1280x720 and 640x480, 30 fps, key frame every 30)...\n", frames);
    fixtures::SdRecordingOptions options;
    options.frameCount = frames;
    const std::string sd = (dir / "bench.sd").string();
    fixtures::writeSdFile(sd, fixtures::makeSdRecording(options));

    // Reverse play never reads the first page after the lead-in, so it shows the frames of
    // every group but the first.
    print("forward", read(sd, false));
    print("reverse", read(sd, true));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_reverse: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
