// The telemetry extractor on two .TS recordings, each with audio and one record per
// second: an easy hour of tiny video (argument 0) and a camera-like minute of 1280x720
// video at a camera's bit rate (argument 1, labelled "camera-like"). Time to the first
// record after start, and per reply for next and for seeks. The recordings are generated
// once into the build tree's bench-data folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>

#include "TsFile.h"
#include "telemetry/ExtractorProcess.h"
#include "telemetry/Telemetry.h"

namespace fs = std::filesystem;
using namespace q58;
using namespace std::chrono_literals;

namespace {

constexpr double HOUR = 3600;
constexpr double CAMERA_SECONDS = 60;

// The two recordings: an easy hour (64x64 at 2 fps) and a camera-like minute (1280x720
// at 30 fps, about 10 Mb/s), where the records lie between far more video bytes.
struct Recording {
  const char* label;
  double seconds;
};
constexpr Recording RECORDINGS[] = {{"easy", HOUR}, {"camera-like", CAMERA_SECONDS}};

const std::string& recordingFile(std::int64_t which) {
  const auto kind = static_cast<std::size_t>(which);
  static std::string paths[2];
  static std::once_flag made[2];
  std::call_once(made[kind], [kind] {
    const bool camera = kind == 1;
    fs::path file = fs::path(Q58_BENCH_DATA) / (camera ? "minute-1280x720-camera.TS" : "hour-64x64-2fps.TS");
    if (!fs::exists(file)) {
      fs::create_directories(file.parent_path());
      fixtures::TsFileOptions options;
      options.seconds = RECORDINGS[kind].seconds;
      if (camera) {
        options.width = 1280;
        options.height = 720;
        options.fps = 30;
        options.cameraLike = true;
      } else {
        options.fps = 2;
      }
      auto started = std::chrono::steady_clock::now();
      std::string partial = file.string() + ".part";
      if (auto failed = fixtures::writeTsFile(partial, options)) {
        std::fprintf(stderr, "cannot generate %s: %s\n", file.c_str(), failed->c_str());
        std::exit(1);
      }
      fs::rename(partial, file);
      std::fprintf(stderr, "generated %s (%.1f MB) in %.1f s\n", file.c_str(), fs::file_size(file) / 1e6,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    paths[kind] = file.string();
  });
  return paths[kind];
}

const std::string& fileOf(benchmark::State& state) {
  state.SetLabel(RECORDINGS[static_cast<std::size_t>(state.range(0))].label);
  return recordingFile(state.range(0));
}

double secondsOf(const benchmark::State& state) {
  return RECORDINGS[static_cast<std::size_t>(state.range(0))].seconds;
}

// One reply's payload; aborts the run when the extractor does not answer.
std::string reply(telemetry::ExtractorProcess& extractor) {
  auto deadline = telemetry::ExtractorProcess::Clock::now() + 10s;
  std::optional<std::string> head = extractor.receive(10, deadline);
  std::optional<std::string> payload =
      head && head->size() == 10 ? extractor.receive(std::stoul(*head), deadline) : std::nullopt;
  if (!payload) {
    std::fprintf(stderr, "the extractor did not answer\n");
    std::exit(1);
  }
  return *payload;
}

std::string ask(telemetry::ExtractorProcess& extractor, const std::string& request) {
  extractor.send(request);
  return reply(extractor);
}

std::string seekRequest(char direction, double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%c%f\n", direction, seconds);
  return text;
}

// Starts the extractor on file; a benchmark that cannot start it reports why and stops.
bool launched(benchmark::State& state, telemetry::ExtractorProcess& extractor, const std::string& file) {
  const platform::Status started = extractor.launch(Q58_EXTRACTOR, file);
  if (!started.ok()) state.SkipWithError(started.message().c_str());
  return started.ok();
}

void BM_FirstRecord(benchmark::State& state) {
  const std::string& file = fileOf(state);
  for (auto _ : state) {
    telemetry::ExtractorProcess extractor;
    if (!launched(state, extractor, file)) return;
    benchmark::DoNotOptimize(reply(extractor));
    state.PauseTiming();
    extractor.end();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstRecord)->Unit(benchmark::kMillisecond)->Iterations(20)->Arg(0)->Arg(1);

void BM_Next(benchmark::State& state) {
  telemetry::ExtractorProcess extractor;
  if (!launched(state, extractor, fileOf(state))) return;
  reply(extractor);
  for (auto _ : state) {
    if (ask(extractor, "N") == "BLUEOF") {
      state.PauseTiming();
      ask(extractor, seekRequest('B', 0));
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_Next)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

// The page jumped: anywhere in the recording, forward or back.
void BM_SeekFar(benchmark::State& state) {
  telemetry::ExtractorProcess extractor;
  if (!launched(state, extractor, fileOf(state))) return;
  reply(extractor);
  std::mt19937 random(58);
  std::uniform_real_distribution<double> anywhere(0, secondsOf(state) - 1);
  double last = 0;
  for (auto _ : state) {
    double target = anywhere(random);
    benchmark::DoNotOptimize(ask(extractor, seekRequest(target < last ? 'B' : 'F', target)));
    last = target;
  }
}
BENCHMARK(BM_SeekFar)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

// Small jumps as the page makes them while playing: a few seconds ahead, one back.
void BM_SeekNear(benchmark::State& state) {
  telemetry::ExtractorProcess extractor;
  if (!launched(state, extractor, fileOf(state))) return;
  reply(extractor);
  const double seconds = secondsOf(state);
  double position = seconds / 2;
  bool forward = true;
  for (auto _ : state) {
    position += forward ? 4.5 : -1.5;
    benchmark::DoNotOptimize(ask(extractor, seekRequest(forward ? 'F' : 'B', position)));
    forward = !forward;
    if (position > seconds - 10) position = 10;
  }
}
BENCHMARK(BM_SeekNear)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

// A whole "/next.html" exchange: the request, the reply, decoding and the document.
void BM_ServiceNext(benchmark::State& state) {
  telemetry::TelemetryService service(Q58_EXTRACTOR, "en_US", "UTC");
  const std::string& file = fileOf(state);
  const double seconds = secondsOf(state);
  service.openFile(file);
  double position = 0;
  for (auto _ : state) {
    position += 1.1;
    if (position > seconds) {
      state.PauseTiming();
      position = 0.5;
      service.openFile(file);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(service.GetGPSdata(std::to_string(position)));
  }
}
BENCHMARK(BM_ServiceNext)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
