// The evidence video of a 720p30 front and 480p30 rear recording at the default layout
// (rear inset top right, bar below) and settings (libx264, CRF 20, veryfast), against
//  - real time: the goal is at least twice as fast;
//  - the ffmpeg tool doing the same composition on the same two streams (the rear scaled
//    to a quarter of the width and overlaid, a bar padded below with the time drawn in,
//    libx264 at the same CRF and preset): the goal is at least as fast;
//  - the front picture it keeps: the SSIM of the area below the inset and above the bar
//    against the recording's own pictures (ffmpeg's ssim filter), goal at least 0.95.
// Easy and camera-like pictures in one run. The recordings (20 s by default) and their
// elementary streams are generated once into the build tree's bench-data folder.
//
// usage: bench_evidence [frames per stream, default 600]
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SdRecording.h"

namespace {

namespace fs = std::filesystem;
using namespace q58;

constexpr int RUNS = 3;

struct Inputs {
  fs::path sd, main, sub;
};

Inputs inputsFor(bool cameraLike, int frames) {
  const fs::path dir = fs::path(Q58_BENCH_DATA) / ((cameraLike ? "evidence-camera-like-" : "evidence-easy-") +
                                                   std::to_string(frames));
  Inputs in{dir / "drive.sd", dir / "main.h264", dir / "sub.h264"};
  if (fs::exists(in.sub)) return in;
  std::printf("generating %s ...\n", dir.c_str());
  std::fflush(stdout);
  fs::create_directories(dir);
  fixtures::SdRecordingOptions options;  // 1280x720 and 640x480 at 30 fps
  options.frameCount = frames;
  options.cameraLike = cameraLike;
  const fixtures::SdRecording recording = fixtures::makeSdRecording(options);
  fixtures::writeSdFile(in.sd.string(), recording);
  fixtures::writeElementaryStream(in.main.string(), recording.main.frames);
  fixtures::writeElementaryStream(in.sub.string(), recording.sub.frames);
  return in;
}

double childCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// The text a command wrote to standard error (ffmpeg's ssim figures).
std::string errorOutput(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1 >/dev/null").c_str(), "r"), &::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

// The "All:" figure of ffmpeg's ssim summary; -1 when there is none.
double ssimAll(const std::string& text) {
  const auto at = text.rfind("All:");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 4);
}

void runCase(bool cameraLike, int frames, const fs::path& out) {
  const char* label = cameraLike ? "camera-like" : "easy";
  const Inputs in = inputsFor(cameraLike, frames);
  const double length = frames / 30.0;
  std::printf("== %s: %d frames per stream (%.0f s), %s\n", label, frames, length, bench::loadNote().c_str());
  const std::string ours = (out / "ours").string();
  const std::string theirs = (out / "ffmpeg.mp4").string();
  fs::create_directories(ours);
  // The same composition: the rear picture a quarter of the width (320x240) 16 pixels in
  // from the top right corner, a 36-pixel bar below with the time drawn in.
  const std::string filter =
      "[1:v]scale=320:240[rear];[0:v][rear]overlay=W-w-16:16,pad=iw:ih+36:0:0:color=0x141414,"
      "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:fontsize=20:fontcolor=white:"
      "x=11:y=h-28:text='%{pts\\:gmtime\\:1398961800} UTC   48 km/h   25.03300 N  121.56540 E   45 NE'";
  std::vector<double> oursWall, ffmpegWall, oursCpu, ffmpegCpu;
  for (int i = 0; i < RUNS; ++i) {
    for (const auto& entry : fs::directory_iterator(ours)) fs::remove(entry.path());
    double cpu = childCpuSeconds();
    oursWall.push_back(bench::runCommand({Q58_EXPORT_PROGRAM, "--video", "--zone", "utc", in.sd.string(), ours},
                                         bench::Output::Discarded));
    oursCpu.push_back(childCpuSeconds() - cpu);
    cpu = childCpuSeconds();
    ffmpegWall.push_back(bench::runCommand(
        {"ffmpeg", "-y", "-v", "error", "-r", "30", "-f", "h264", "-i", in.main.string(), "-r", "30", "-f", "h264", "-i",
         in.sub.string(), "-filter_complex", filter, "-c:v", "libx264", "-crf", "20", "-preset", "veryfast", "-pix_fmt",
         "yuv420p", theirs},
        bench::Output::Discarded));
    ffmpegCpu.push_back(childCpuSeconds() - cpu);
  }
  const double o = bench::median(oursWall), f = bench::median(ffmpegWall);
  const double oc = bench::median(oursCpu), fc = bench::median(ffmpegCpu);
  std::printf("%-12s q58-export --video   %7.2f s wall, %5.2f x real time (goal >= 2), %6.2f s CPU  (median of %d)\n",
              label, o, length / o, oc, RUNS);
  std::printf("%-12s ffmpeg, same layout  %7.2f s wall, %5.2f x real time,            %6.2f s CPU\n", label, f,
              length / f, fc);
  std::printf("%-12s ratio ffmpeg / ours: %5.2f wall, %5.2f CPU (goal >= 1)\n", label, f / o, fc / oc);

  // The front picture below the inset (rows 272 to 719) against the recording's own.
  fs::path video;
  for (const auto& entry : fs::directory_iterator(ours)) video = entry.path();
  const std::string ssim = errorOutput("ffmpeg -v info -nostats -i '" + video.string() + "' -r 30 -f h264 -i '" +
                                       in.main.string() +
                                       "' -lavfi '[0:v]crop=1280:448:0:272[a];[1:v]crop=1280:448:0:272[b];[a][b]ssim' "
                                       "-f null -");
  std::printf("%-12s SSIM of the front picture outside the inset and bar: %.4f (goal >= 0.95); %s\n\n", label,
              ssimAll(ssim), bench::loadNote().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  return bench::runInScratchFolder("bench_evidence", [&](const fs::path& out) {
    for (const bool cameraLike : {false, true}) runCase(cameraLike, frames, out);
  });
}
