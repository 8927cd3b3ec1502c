// q58-export of a whole raw recording (both cameras to MP4, faststart) beside cp of the
// same file into the same folder, with the file in the page cache for both: the export
// is a copy with a new container, so it should take no longer than reading the file
// once. Two cases: easy pictures, and camera-like ones (about 10 and 2.5 Mb/s).
// The recordings (three minutes by default) are generated once into the build tree's
// bench-data folder.
//
// usage: bench_export [frames per stream, default 5400]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SdRecording.h"

namespace {

namespace fs = std::filesystem;
using namespace q58;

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

}  // namespace

int main(int argc, char** argv) {
  using bench::median;
  auto runCommand = [](const std::vector<std::string>& args) { return bench::runCommand(args, bench::Output::Discarded); };
  const int frames = argc > 1 ? std::atoi(argv[1]) : 5400;
  const fs::path out = fs::temp_directory_path() / ("q58-bench-export-" + std::to_string(::getpid()));
  try {
    for (const bool cameraLike : {false, true}) {
      const char* label = cameraLike ? "camera-like" : "easy";
      const fs::path sd = recordingFile(cameraLike, frames);
      const double pagesMB = static_cast<double>(fs::file_size(sd) - fixtures::SD_LEAD_IN) / 1e6;
      std::printf("== %s: %d frames per stream (%.1f min at 30 fps), %.1f MB of pages\n", label, frames,
                  frames / 1800.0, pagesMB);
      fs::remove_all(out);
      fs::create_directories(out);
      const std::string copy = (out / "copy.sd").string();
      runCommand({"cp", sd.string(), copy});  // warms the page cache for both
      std::vector<double> cpTimes, exportTimes;
      // Alternated, so that load from elsewhere falls on both alike.
      for (int i = 0; i < 5; ++i) {
        cpTimes.push_back(runCommand({"cp", sd.string(), copy}));
        fs::remove(copy);
        exportTimes.push_back(runCommand({Q58_EXPORT_PROGRAM, "--force", sd.string(), out.string()}));
      }
      const double c = median(cpTimes), e = median(exportTimes);
      std::uintmax_t written = 0;
      for (const auto& entry : fs::directory_iterator(out)) written += entry.file_size();
      std::printf("%-12s cp of the recording:        %7.3f s (median of 5)\n", label, c);
      std::printf("%-12s q58-export, both cameras:   %7.3f s (median of 5), %.1f MB of MP4\n", label, e,
                  static_cast<double>(written) / 1e6);
      std::printf("%-12s ratio export / cp:          %7.2f (goal <= 1)\n\n", label, e / c);
    }
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "bench_export: %s\n", ex.what());
    fs::remove_all(out);
    return 1;
  }
  fs::remove_all(out);
  return 0;
}
