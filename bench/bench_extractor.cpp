// The telemetry extractor on a one-hour .TS recording (tiny video, audio, one record per
// second): time to the first record after start, and per reply for next and for seeks.
// The recording is generated once into the build tree's bench-data folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "TsFile.h"
#include "telemetry/ExtractorProcess.h"
#include "telemetry/Telemetry.h"

namespace fs = std::filesystem;
using namespace q58;
using namespace std::chrono_literals;

namespace {

constexpr double HOUR = 3600;

const std::string& hourFile() {
  static const std::string path = [] {
    fs::path file = fs::path(Q58_BENCH_DATA) / "hour-64x64-2fps.TS";
    if (!fs::exists(file)) {
      fs::create_directories(file.parent_path());
      fixtures::TsFileOptions options;
      options.seconds = HOUR;
      options.fps = 2;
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
    return file.string();
  }();
  return path;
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

void BM_FirstRecord(benchmark::State& state) {
  const std::string& file = hourFile();
  for (auto _ : state) {
    telemetry::ExtractorProcess extractor;
    extractor.launch(Q58_EXTRACTOR, file);
    benchmark::DoNotOptimize(reply(extractor));
    state.PauseTiming();
    extractor.end();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstRecord)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Next(benchmark::State& state) {
  telemetry::ExtractorProcess extractor;
  extractor.launch(Q58_EXTRACTOR, hourFile());
  reply(extractor);
  for (auto _ : state) {
    if (ask(extractor, "N") == "BLUEOF") {
      state.PauseTiming();
      ask(extractor, seekRequest('B', 0));
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_Next)->Unit(benchmark::kMicrosecond);

// The page jumped: anywhere in the hour, forward or back.
void BM_SeekFar(benchmark::State& state) {
  telemetry::ExtractorProcess extractor;
  extractor.launch(Q58_EXTRACTOR, hourFile());
  reply(extractor);
  std::mt19937 random(58);
  std::uniform_real_distribution<double> anywhere(0, HOUR - 1);
  double last = 0;
  for (auto _ : state) {
    double target = anywhere(random);
    benchmark::DoNotOptimize(ask(extractor, seekRequest(target < last ? 'B' : 'F', target)));
    last = target;
  }
}
BENCHMARK(BM_SeekFar)->Unit(benchmark::kMicrosecond);

// Small jumps as the page makes them while playing: a few seconds ahead, one back.
void BM_SeekNear(benchmark::State& state) {
  telemetry::ExtractorProcess extractor;
  extractor.launch(Q58_EXTRACTOR, hourFile());
  reply(extractor);
  double position = 1800;
  bool forward = true;
  for (auto _ : state) {
    position += forward ? 4.5 : -1.5;
    benchmark::DoNotOptimize(ask(extractor, seekRequest(forward ? 'F' : 'B', position)));
    forward = !forward;
    if (position > HOUR - 10) position = 10;
  }
}
BENCHMARK(BM_SeekNear)->Unit(benchmark::kMicrosecond);

// A whole "/next.html" exchange: the request, the reply, decoding and the document.
void BM_ServiceNext(benchmark::State& state) {
  telemetry::TelemetryService service(Q58_EXTRACTOR, "en_US", "UTC");
  service.openFile(hourFile());
  double position = 0;
  for (auto _ : state) {
    position += 1.1;
    if (position > HOUR) {
      state.PauseTiming();
      position = 0.5;
      service.openFile(hourFile());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(service.GetGPSdata(std::to_string(position)));
  }
}
BENCHMARK(BM_ServiceNext)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
