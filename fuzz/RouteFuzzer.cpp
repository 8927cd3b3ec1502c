// The route reader over both kinds of recording: the pages of a raw recording (its
// position sentences, timed by the frame index of the same pass) and the telemetry
// records of a .TS file (read with libavformat), and the GeoJSON written from the result.
//
// Input: one byte of settings, then the recording.
//   settings  bit 0  a .TS file: the rest of the input is the file's bytes
//             bit 1  pages in a recording file (after its lead-in) instead of the chunk file
//   pages     page records as PageRecords.h reads them
//
// Checks: every line holds points; each point lies on the globe with a finite, non-negative
// time and speed; page times never go back; the GeoJSON has no number that is not one.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "PageRecords.h"
#include "platform/Log.h"
#include "player/PageFormat.h"
#include "route/Route.h"

namespace {

using namespace q58;
using fuzz::check;

void writeAt(int fd, const std::uint8_t* bytes, std::size_t n, std::int64_t at) {
  check(::pwrite(fd, bytes, n, at) == static_cast<ssize_t>(n), "pwrite");
}

// The recording as a file of the scratch folder, named as the reader tells the kinds apart.
std::string writeRecording(fuzz::InputReader& in, bool ts, bool recordingFile) {
  const std::string path =
      (fuzz::scratchFolder() / (ts ? "route.TS" : recordingFile ? "route.sd" : "tmpVideo-route.sd")).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "the recording is written");
  if (ts) {
    const auto bytes = in.rest();
    if (!bytes.empty()) writeAt(fd, bytes.data(), bytes.size(), 0);
  } else {
    const std::vector<fuzz::Page> pages = fuzz::readPages(in);
    const std::int64_t base =
        player::firstPageOffset(recordingFile ? player::FileKind::Recording : player::FileKind::Chunk);
    for (std::size_t i = 0; i < pages.size(); ++i)
      writeAt(fd, pages[i].data(), pages[i].size(), base + static_cast<std::int64_t>(i * player::PAGE_SIZE));
  }
  ::close(fd);
  return path;
}

void checkRoute(const route::Route& route, bool ts) {
  double previous = 0;
  for (const auto& line : route.lines) {
    check(!line.empty(), "no empty line");
    for (const route::RoutePoint& p : line) {
      check(std::isfinite(p.latitude) && std::fabs(p.latitude) <= 90, "latitude on the globe");
      check(std::isfinite(p.longitude) && std::fabs(p.longitude) <= 180, "longitude on the globe");
      check(std::isfinite(p.seconds) && p.seconds >= 0, "a time from the start");
      check(std::isfinite(p.speedKmh) && p.speedKmh >= 0, "a speed");
      check(std::isfinite(p.course), "a course");
      if (!ts) check(p.seconds >= previous, "page times never go back");
      previous = p.seconds;
      if (std::isfinite(p.utc)) check(!route::isoTime(p.utc).empty(), "a fix's time prints");
    }
  }
  const std::string json = route::routeGeoJson(route);
  for (const char* word : {"nan", "inf", "NaN", "Inf"}) check(json.find(word) == std::string::npos, "numbers only");
  check(!json.empty() && json.front() == '{' && json.back() == '}', "one JSON object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  log::Capture quiet;
  fuzz::InputReader in(data, size);
  const std::uint8_t settings = in.byte();
  const bool ts = settings & 1;
  const std::string path = writeRecording(in, ts, settings & 2);
  if (const std::optional<route::Route> route = route::readRoute(path)) checkRoute(*route, ts);
  return 0;
}
