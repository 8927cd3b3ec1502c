// q58-export of a whole raw recording (both cameras to MP4, index first) beside cp of the
// same file into the same folder, with the file in the page cache for both: the export
// is a copy with a new container, so it should take no longer than reading the file
// once. Two cases: easy pictures, and camera-like ones (about 10 and 2.5 Mb/s).
// Every run writes new files: a file replaced by a rename makes ext4 write the new one
// out at once, which a copy to a new name does not. Beside the program it times the same
// export in-process, as the page's Export button runs it, and the program's start alone
// (it links libavformat, which brings in well over a hundred shared libraries).
// The recordings (three minutes by default) are generated once into the build tree's
// bench-data folder.
//
// usage: bench_export [frames per stream, default 5400]
#include <sys/resource.h>

#include <algorithm>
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

namespace {

namespace fs = std::filesystem;
using namespace q58;

constexpr int RUNS = 5;

fs::path recordingFile(bool cameraLike, int frames) {
  const fs::path dir = fs::path(Q58_BENCH_DATA);
  fs::create_directories(dir);
  const fs::path path = dir / ((cameraLike ? "export-camera-like-" : "export-easy-") + std::to_string(frames) + ".sd");
  if (fs::exists(path)) return path;
  std::printf("generating %s ...\n", path.c_str());
  std::fflush(stdout);
  fixtures::SdRecordingOptions options;
  options.frameCount = frames;
  options.cameraLike = cameraLike;
  const fs::path partial = path.string() + ".partial";
  fixtures::writeSdFile(partial.string(), fixtures::makeSdRecording(options));
  fs::rename(partial, path);
  return path;
}

// Wall and CPU (user and system) seconds of one run.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// A program run: its CPU is what the waited-for children used meanwhile.
Timing runProgram(const std::vector<std::string>& args) {
  const double before = cpuSeconds(RUSAGE_CHILDREN);
  const double wall = bench::runCommand(args, bench::Output::Discarded);
  return {wall, cpuSeconds(RUSAGE_CHILDREN) - before};
}

Timing runHere(const std::function<void()>& work) {
  const double before = cpuSeconds(RUSAGE_SELF);
  const auto start = bench::Clock::now();
  work();
  const double wall = bench::seconds(bench::Clock::now() - start);
  return {wall, cpuSeconds(RUSAGE_SELF) - before};
}

Timing median(const std::vector<Timing>& runs) {
  std::vector<double> wall, cpu;
  for (const Timing& t : runs) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  return {bench::median(wall), bench::median(cpu)};
}

void emptyFolder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
}

std::uintmax_t bytesIn(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) total += entry.file_size();
  return total;
}

void report(const char* label, const char* what, const Timing& t) {
  std::printf("%-12s %-34s %7.3f s wall, %6.3f s CPU (median of %d)\n", label, what, t.wall, t.cpu, RUNS);
}

void runCase(bool cameraLike, int frames, const fs::path& out) {
  const char* label = cameraLike ? "camera-like" : "easy";
  const fs::path sd = recordingFile(cameraLike, frames);
  const double pagesMB = static_cast<double>(fs::file_size(sd) - fixtures::SD_LEAD_IN) / 1e6;
  std::printf("== %s: %d frames per stream (%.1f min at 30 fps), %.1f MB of pages, %s\n", label, frames,
              frames / 1800.0, pagesMB, bench::loadNote().c_str());
  const std::string copy = (out / "copy.sd").string();
  runProgram({"cp", sd.string(), copy});  // warms the page cache for all
  std::vector<Timing> cp, program, start, here;
  std::uintmax_t written = 0;
  // Alternated, so that load from elsewhere falls on all alike; each into an empty folder.
  for (int i = 0; i < RUNS; ++i) {
    emptyFolder(out);
    cp.push_back(runProgram({"cp", sd.string(), copy}));
    emptyFolder(out);
    program.push_back(runProgram({Q58_EXPORT_PROGRAM, sd.string(), out.string()}));
    written = bytesIn(out);
    emptyFolder(out);
    here.push_back(runHere([&] {
      exporter::ExportRequest request;
      request.recording = sd.string();
      request.outputFolder = out.string();
      exporter::exportRecording(request);
    }));
    start.push_back(runProgram({Q58_EXPORT_PROGRAM, "--help"}));
  }
  const Timing c = median(cp), e = median(program), h = median(here);
  report(label, "cp of the recording", c);
  report(label, "q58-export, both cameras", e);
  report(label, "  of which its start (--help)", median(start));
  report(label, "the same export in-process (page)", h);
  std::printf("%-12s %.1f MB of MP4 written; %s\n", label, static_cast<double>(written) / 1e6,
              bench::loadNote().c_str());
  std::printf("%-12s ratio q58-export / cp:         %5.2f wall, %5.2f CPU (goal <= 1)\n", label, e.wall / c.wall,
              e.cpu / c.cpu);
  std::printf("%-12s ratio in-process export / cp:  %5.2f wall, %5.2f CPU\n\n", label, h.wall / c.wall,
              h.cpu / c.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 5400;
  return bench::runInScratchFolder("bench_export", [&](const fs::path& out) {
    for (const bool cameraLike : {false, true}) runCase(cameraLike, frames, out);
  });
}
