// What a trip of .sd files costs: its whole route as the trips read it on their worker
// (goal: at most 1.2 times `cat` of the same files to /dev/null, the first member's points
// within 1 s), and its export into one MP4 per camera (goal: at most 1.5 times `cp` of the
// members). Easy and camera-like pictures; each time is the best of three runs after one
// that warms the page cache, with the anchor measured in the same run.
//
// usage: bench_trip [members, default 6] [frames per member and stream, default 900 = 30 s]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SdRecording.h"
#include "exporter/Exporter.h"
#include "trip/Trips.h"

namespace {

using namespace q58;
using bench::Clock;
using namespace std::chrono_literals;

double bestOf(int runs, const std::function<void()>& work) {
  work();  // warms the page cache
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, bench::seconds(Clock::now() - start));
  }
  return best;
}

void runCase(const char* label, bool cameraLike, int members, int frames, const std::filesystem::path& folder) {
  std::vector<std::string> paths;
  pagescripts::RecordingLists lists;
  double bytes = 0;
  for (int k = 0; k < members; ++k) {
    fixtures::SdRecordingOptions o;
    o.frameCount = frames;
    o.cameraLike = cameraLike;
    o.firstFrameNumber = k * frames;
    o.minute = 30 + k * frames / 30 / 60;
    o.second = k * frames / 30 % 60;
    const fixtures::SdRecording recording = fixtures::makeSdRecording(o);
    paths.push_back((folder / (std::string(label) + "-" + std::to_string(k) + ".sd")).string());
    fixtures::writeSdFile(paths.back(), recording);
    bytes += static_cast<double>(recording.pages.size());
    lists.discovery.display.push_back(k == 0 ? "+ trip" : "member");
    lists.discovery.path.push_back(paths.back());
    lists.discovery.duration.push_back("0");
  }
  std::printf("== %s: %d members of %d frames per stream (%.1f MB of pages)\n", label, members, frames, bytes / 1e6);

  std::vector<std::string> cat = {"cat"};
  cat.insert(cat.end(), paths.begin(), paths.end());
  const double catTime = bestOf(3, [&] { bench::runCommand(cat, bench::Output::Discarded); });

  double firstPoints = 0;
  const double routeTime = bestOf(3, [&] {
    const auto start = Clock::now();
    trip::Trips trips({lists, {}, nullptr, {}});  // nothing kept from the run before
    const auto trip = trips.tripHolding(paths.front());
    trip::Trip first;
    first.members.push_back(trip->members.front());
    trips.waitUntilRead(first, 600s);
    firstPoints = bench::seconds(Clock::now() - start);
    trips.waitUntilRead(*trip, 600s);
  });

  const std::filesystem::path out = folder / (std::string(label) + "-out");
  const std::filesystem::path copies = folder / (std::string(label) + "-cp");
  std::vector<std::string> cp = {"cp"};
  cp.insert(cp.end(), paths.begin(), paths.end());
  cp.push_back(copies.string());
  const double cpTime = bestOf(3, [&] {
    std::filesystem::remove_all(copies);
    std::filesystem::create_directories(copies);
    bench::runCommand(cp);
  });
  const double exportTime = bestOf(3, [&] {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    exporter::ExportRequest r;
    r.recording = paths.front();
    r.following.assign(paths.begin() + 1, paths.end());
    r.outputFolder = out.string();
    exporter::exportRecording(r);
  });

  std::printf("%-12s cat > /dev/null:  %8.1f ms\n", label, catTime * 1e3);
  std::printf("%-12s trip route:       %8.1f ms (%.2fx cat; goal <= 1.2x), first member's points %.1f ms (goal < 1 s)\n",
              label, routeTime * 1e3, routeTime / catTime, firstPoints * 1e3);
  std::printf("%-12s cp of members:    %8.1f ms\n", label, cpTime * 1e3);
  std::printf("%-12s trip export:      %8.1f ms (%.2fx cp; goal <= 1.5x)  [%s]\n\n", label, exportTime * 1e3,
              exportTime / cpTime, bench::loadNote().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int members = argc > 1 ? std::atoi(argv[1]) : 6;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 900;
  return bench::runInScratchFolder("bench_trip", [&](const std::filesystem::path& folder) {
    runCase("easy", false, members, frames, folder);
    runCase("camera-like", true, members, frames, folder);
  });
}
