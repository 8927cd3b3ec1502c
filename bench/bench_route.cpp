// What a raw recording's start and the page's map cost: the key-frame index of a
// three-minute recording (target: under 50 ms from a warm cache) and its route (target:
// under 0.5 s), the events found in that route (target: at most 10 % of the route's time:
// the detector reads no file), beside reading the same file plainly in 1 MiB pieces (the
// floor any scan of it has). The recordings carry road noise and one shock in their gyro
// samples. Two cases: easy pictures, and camera-like ones (noise and motion at about
// 10 and 2.5 Mb/s). Each time is the best of five runs after one that warms the cache.
//
// usage: bench_route [frames per stream, default 5400 = 3 minutes at 30 fps]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SdRecording.h"
#include "player/RecordingIndex.h"
#include "events/Events.h"
#include "route/Route.h"

namespace {

using namespace q58;
using bench::Clock;

double bestOf(int runs, const std::function<void()>& work) {
  work();  // warms the page cache
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void readPlainly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::vector<char> buffer(1 << 20);
  off_t at = player::RECORDING_LEAD_IN;
  for (ssize_t n; (n = ::pread(fd, buffer.data(), buffer.size(), at)) > 0;) at += n;
  ::close(fd);
}

void runCase(const char* label, bool cameraLike, int frames, const std::filesystem::path& folder) {
  fixtures::SdRecordingOptions options;
  options.frameCount = frames;
  options.cameraLike = cameraLike;
  options.roadNoiseG = 0.2;
  options.shocks = {{frames * 1000 / 60, 1.0, 100}};
  const fixtures::SdRecording recording = fixtures::makeSdRecording(options);
  const std::string path = (folder / (std::string(label) + ".sd")).string();
  fixtures::writeSdFile(path, recording);
  std::printf("== %s: %d frames per stream (1280x720 and 640x480, 30 fps), %zu pages (%.1f MB)\n", label, frames,
              recording.pageCount(), recording.pages.size() / 1e6);

  std::size_t frameCount = 0;
  const double index = bestOf(5, [&] {
    const auto built = player::buildRecordingIndex(path, player::FileKind::Recording);
    frameCount = built ? built->main.size() + built->sub.size() : 0;
  });
  std::size_t points = 0;
  std::optional<route::Route> read;
  const double route = bestOf(5, [&] {
    read = route::readRoute(path);
    points = read ? read->pointCount() : 0;
  });
  std::size_t events = 0;
  const double detect = bestOf(5, [&] {
    events = read ? events::detectEvents(*read, {}).events.size() : 0;
  });
  const double plain = bestOf(5, [&] { readPlainly(path); });
  std::printf("%-12s read plainly:      %7.1f ms\n", label, plain * 1e3);
  std::printf("%-12s key-frame index:   %7.1f ms (%zu frames; target < 50 ms)\n", label, index * 1e3, frameCount);
  std::printf("%-12s route:             %7.1f ms (%zu points; target < 500 ms)\n", label, route * 1e3, points);
  std::printf("%-12s events:            %7.1f ms (%zu found, %zu gyro samples; %.1f %% of the route, target <= 10 %%)  [%s]\n\n",
              label, detect * 1e3, events, read ? read->gyro.size() : 0, 100.0 * detect / route, bench::loadNote().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 5400;
  return bench::runInScratchFolder("bench_route", [&](const std::filesystem::path& folder) {
    runCase("easy", false, frames, folder);
    runCase("camera-like", true, frames, folder);
  });
}
