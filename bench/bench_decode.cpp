// The raw recording decode pipeline (read pages, assemble, decode, convert to RGB) on a
// generated 1280x720 + 640x480 recording with pacing off, beside the ffmpeg command-line
// tool decoding the same two elementary streams to RGB24 with one thread; then the CPU
// playback takes at rate 1, with the sub stream, the main conversion and the main
// pipeline on threads of their own as the player runs them, and with everything on the
// playback thread. Two cases: easy pictures, and camera-like ones (noise and motion at
// about 10 and 2.5 Mb/s).
//
// usage: bench_decode [frames per stream, default 600]
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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

using NullBridge = platform::NullPageBridge;

struct Run {
  double seconds = 0;
  std::uint64_t frames = 0;
  double playbackCpu = 0;  // seconds of CPU the playback thread (this one) took
  double processCpu = 0;   // seconds of CPU all threads took
};

double cpuSeconds();

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Run decodePipeline(const std::string& path) {
  NullBridge bridge;
  player::FrameDecoder decoder(bridge);
  decoder.initFFMpeg();
  player::Transport transport;
  transport.playVideo = true;
  transport.rate = 0.0;  // no pacing
  telemetry::TelemetryPairHolder telemetry;
  player::MainConverterThread converter(decoder);
  player::SubStreamThread frames(decoder);
  player::PlaybackEngine engine({transport, frames, telemetry, *player::systemPlaybackClock()},
                                player::FileKind::Recording);
  player::PageFile file;
  if (!file.open(path)) throw std::runtime_error("cannot open " + path);
  const auto start = Clock::now();
  const double cpuStart = threadCpuSeconds();
  const double processStart = cpuSeconds();
  engine.playVideo(file);
  const double cpu = threadCpuSeconds() - cpuStart;
  frames.catchUp();
  const auto end = Clock::now();
  return Run{std::chrono::duration<double>(end - start).count(),
             decoder.mainCounters().shown + decoder.subCounters().shown, cpu, cpuSeconds() - processStart};
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct RateOne {
  double cpuPercent = 0, seconds = 0;
  std::uint64_t mainShown = 0;
};

// Plays path at rate 1 for window seconds (after half a second of start) and returns the
// process's CPU over the window.
RateOne playAtRateOne(const std::string& path, bool threads, double window) {
  NullBridge bridge;
  player::FrameDecoder decoder(bridge);
  decoder.initFFMpeg();
  decoder.setMainPipeline(threads);
  player::Transport transport;
  transport.playVideo = true;
  telemetry::TelemetryPairHolder telemetry;
  player::PageFile file;
  if (!file.open(path)) throw std::runtime_error("cannot open " + path);
  std::thread playback([&] {
    std::optional<player::MainConverterThread> converter;
    std::optional<player::SubStreamThread> sub;
    std::optional<player::CatchUpClock> catchUp;
    const auto clock = player::systemPlaybackClock();
    if (threads) {
      converter.emplace(decoder);
      sub.emplace(decoder);
      catchUp.emplace(*clock, *sub);
    }
    player::FrameSink& frames = sub ? static_cast<player::FrameSink&>(*sub) : decoder;
    player::PlaybackClock& pacing = catchUp ? static_cast<player::PlaybackClock&>(*catchUp) : *clock;
    player::PlaybackEngine engine({transport, frames, telemetry, pacing}, player::FileKind::Recording);
    engine.playVideo(file);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpuStart = cpuSeconds();
  const auto wallStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const double cpu = cpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
  transport.playVideo = false;
  playback.join();
  return RateOne{100.0 * cpu / wall, wall, decoder.mainCounters().shown};
}

struct Case {
  const char* label;
  bool cameraLike;
};

// One case: generate, time ours and ffmpeg, then the CPU at rate 1.
void runCase(const Case& c, int frames, const std::filesystem::path& dir) {
  std::printf("== %s: %d frames per stream (1280x720 and 640x480, 30 fps, key frame every 30)\n", c.label, frames);
  fixtures::SdRecordingOptions options;
  options.frameCount = frames;
  options.cameraLike = c.cameraLike;
  const fixtures::SdRecording recording = fixtures::makeSdRecording(options);
  const std::string sd = (dir / (std::string(c.label) + ".sd")).string();
  const std::string mainStream = (dir / (std::string(c.label) + "-main.h264")).string();
  const std::string subStream = (dir / (std::string(c.label) + "-sub.h264")).string();
  fixtures::writeSdFile(sd, recording);
  fixtures::writeElementaryStream(mainStream, recording.main.frames);
  fixtures::writeElementaryStream(subStream, recording.sub.frames);
  auto megabitsPerSecond = [&](const fixtures::SdStream& stream) {
    std::size_t bytes = 0;
    for (const auto& frame : stream.frames) bytes += frame.bytes.size();
    return bytes * 8.0 * 30 / static_cast<double>(stream.frames.size()) / 1e6;
  };
  std::printf("%zu pages (%.1f MB); main %.2f Mb/s, sub %.2f Mb/s\n", recording.pageCount(),
              recording.pages.size() / 1e6, megabitsPerSecond(recording.main), megabitsPerSecond(recording.sub));

  // clang-format off
  const std::vector<std::string> ffmpeg{
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-filter_threads", "1",
      "-sws_flags", "fast_bilinear",
      "-threads", "1", "-f", "h264", "-framerate", "30", "-i", mainStream,
      "-threads", "1", "-f", "h264", "-framerate", "30", "-i", subStream,
      "-map", "0:v", "-c:v", "rawvideo", "-pix_fmt", "rgb24", "-f", "null", "-",
      "-map", "1:v", "-c:v", "rawvideo", "-pix_fmt", "rgb24", "-f", "null", "-"};
  // clang-format on
  // Alternate the two, so that load from elsewhere falls on both alike.
  Run best{1e9, 0};
  double ffmpegSeconds = 1e9;
  for (int i = 0; i < 3; ++i) {
    const Run run = decodePipeline(sd);
    if (run.seconds < best.seconds) best = run;
    ffmpegSeconds = std::min(ffmpegSeconds, bench::runCommand(ffmpeg));
  }
  const double ours = best.frames / best.seconds;
  const double theirs = 2.0 * frames / ffmpegSeconds;

  std::printf(
      "%-12s decode pipeline, pacing off: %7.1f frames/s (%llu frames in %.3f s, best of 3; the playback "
      "thread busy %.0f %% of it, all threads %.2f s of CPU)\n",
      c.label, ours, static_cast<unsigned long long>(best.frames), best.seconds,
      100.0 * best.playbackCpu / best.seconds, best.processCpu);
  std::printf("%-12s ffmpeg -threads 1 to RGB24:  %7.1f frames/s (%d frames in %.3f s, best of 3)\n", c.label, theirs,
              2 * frames, ffmpegSeconds);
  std::printf("%-12s ratio:                       %7.2f (target >= %.2f)  [%s]\n", c.label, ours / theirs,
              c.cameraLike ? 1.5 : 0.9, bench::loadNote().c_str());

  // Playing at rate 1: the process's CPU while the bench thread only sleeps, with the
  // sub stream, the main conversion and the main pipeline on threads of their own as the
  // player runs them, and everything on the playback thread as before they had them.
  for (const bool threads : {true, false}) {
    const RateOne r = playAtRateOne(sd, threads, std::min(5.0, frames / 30.0 - 1.5));
    std::printf("%-12s playing at rate 1, %-32s CPU %5.1f %% of one core over %.1f s (%llu main frames shown)  [%s]\n",
                c.label, threads ? "sub, converter, pipeline threads:" : "everything on one thread:", r.cpuPercent,
                r.seconds, static_cast<unsigned long long>(r.mainShown), bench::loadNote().c_str());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  return bench::runInScratchFolder("bench_decode", [&](const std::filesystem::path& dir) {
    for (const Case& c : {Case{"easy", false}, Case{"camera-like", true}}) runCase(c, frames, dir);
  });
}
