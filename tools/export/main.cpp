// q58-export: exports a raw recording's two cameras as MP4 files without re-encoding, its
// route as GPX or KML, and stills with their position.
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "exporter/EvidenceVideo.h"
#include "exporter/Exporter.h"
#include "exporter/RecordingFile.h"
#include "platform/TimeValue.h"
#include "platform/Settings.h"

namespace {

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: q58-export [--from S] [--to S] [--gpx] [--kml] [--still S] [--force] [--join] RECORDING... OUTDIR\n"
               "\n"
               "Exports a raw recording (a .sd file or a card unit's chunk file) into OUTDIR:\n"
               "  <start>-front.mp4, <start>-rear.mp4   the two cameras, pictures copied as recorded\n"
               "                                        (no re-encoding, nothing lost)\n"
               "<start> is the recording's start in UTC, YYYYMMDD-HHMMSS, from its first position fix\n"
               "(else from the file's time); for a clip, the clip's start.\n"
               "\n"
               "  --from S, --to S  export a clip from S to S seconds after the start. As pictures are\n"
               "                    copied, not re-encoded, a clip begins at the key frame at or before\n"
               "                    its start: it may start up to one group of pictures (about a\n"
               "                    second) early. It ends with the last picture before --to.\n"
               "  --gpx             also write the route as <start>.gpx (GPX 1.1 track)\n"
               "  --kml             also write the route as <start>.kml (KML line)\n"
               "  --still S         also write the pictures shown at S seconds as\n"
               "                    <moment>-front.jpg and <moment>-rear.jpg, with the position,\n"
               "                    speed, direction and time in their EXIF GPS tags\n"
               "  --force           replace files that exist (otherwise the export is refused)\n"
               "\n"
               "Several raw recordings of one drive, given in time order, export as one: each camera's\n"
               "pictures of all of them in one MP4 with continuous times, the route over all of them,\n"
               "--from and --to counted from the first one's start. Recordings out of time order are\n"
               "refused, and so is a gap of more than 5 s between one's end and the next one's start:\n"
               "  --join            export them together all the same\n"
               "Card units of one recording, each going on where the one before ends, are read as one\n"
               "stream: the picture that runs across their edge is exported once and whole.\n"
               "\n"
               "A .TS recording's video is already standard: it takes --gpx, --kml and --still only.\n"
               "S is in seconds (12.5) or minutes and seconds (1:30). Progress goes to standard\n"
               "error. Files appear only when complete; a failed export leaves none.\n"
               "\n"
               "usage: q58-export --video [OPTIONS] RECORDING... OUTDIR\n"
               "\n"
               "Writes one evidence video, <start>-evidence.mp4: the recordings one after the other,\n"
               "re-encoded as H.264 that any player shows, with the date and time, speed, position\n"
               "and heading in a bar under the pictures. <start> is the first picture's time in the\n"
               "chosen zone with its offset (20140501-183000+0200). Units and zone come from the\n"
               "player's settings unless given here. Ctrl-C cancels and leaves no file.\n"
               "  --layout L        inset (front with the rear picture in a corner; the default),\n"
               "                    side (side by side), front, rear\n"
               "  --corner C        the inset's corner: top-right (default), top-left, bottom-right,\n"
               "                    bottom-left\n"
               "  --crf N           x264 quality, 0 (lossless) to 51; 20 by default\n"
               "  --preset P        x264 preset, ultrafast to veryslow; veryfast by default\n"
               "  --map             a small map of the route with the car's place\n"
               "  --unit U          kmh or mph\n"
               "  --zone Z          local, utc or a fixed offset such as +02:00 or -05:30\n"
               "  --from S, --to S  as above; the video starts at the key frame at or before --from\n"
               "  --force           replace the file if it exists\n");
}

// A bar redrawn in place on a terminal; elsewhere a line a second.
class Progress {
 public:
  Progress() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  bool operator()(double done) {
    const auto now = std::chrono::steady_clock::now();
    const int percent = static_cast<int>(done * 100.0);
    if (terminal_) {
      if (percent == lastPercent_) return true;
      const int width = 40;
      const int filled = percent * width / 100;
      std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", width - filled, "",
                   percent);
      std::fflush(stderr);
      drawn_ = true;
    } else if (now - last_ >= std::chrono::seconds(1)) {
      std::fprintf(stderr, "q58-export: %d%%\n", percent);
      last_ = now;
    }
    lastPercent_ = percent;
    return true;
  }
  void end() {
    if (terminal_ && drawn_) std::fprintf(stderr, "\n");
  }

 private:
  bool terminal_;
  bool drawn_ = false;
  int lastPercent_ = -1;
  std::chrono::steady_clock::time_point last_{};
};

std::atomic<bool> interrupted{false};

// "+02:00", "-05:30", "+2": minutes east of UTC.
std::optional<int> parseOffset(std::string_view text) {
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  int hours = 0, minutes = 0;
  char tail = 0;
  const std::string rest(text.substr(1));
  const int read = std::sscanf(rest.c_str(), "%d:%d%c", &hours, &minutes, &tail);
  if (read < 1 || read > 2 || hours < 0 || minutes < 0 || minutes > 59) return std::nullopt;
  const int total = (hours * 60 + minutes) * (text[0] == '-' ? -1 : 1);
  if (total < q58::platform::kOffsetMinMinutes || total > q58::platform::kOffsetMaxMinutes) return std::nullopt;
  return total;
}

int exportVideo(int argc, char** argv) {
  using namespace q58;
  exporter::EvidenceRequest request;
  const platform::Settings settings = platform::loadSettings(platform::defaultSettingsPath());
  request.options.unit = settings.speedUnit;
  request.options.zone = settings.timeZone;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto bad = [&](const char* what) {
      std::fprintf(stderr, "q58-export: %s needs %s\n", argv[i], what);
      return 2;
    };
    if (arg == "--video") continue;
    if (arg == "--map") {
      request.options.map = true;
    } else if (arg == "--force") {
      request.force = true;
    } else if (arg == "--from" || arg == "--to") {
      std::optional<double>& into = arg == "--from" ? request.from : request.to;
      double seconds = 0;
      if (!value || !platform::parseClockSeconds(value, seconds).ok()) return bad("a time in seconds");
      into = seconds;
      ++i;
    } else if (arg == "--layout") {
      const std::string_view v = value ? value : "";
      if (v == "inset") request.options.layout = exporter::EvidenceLayoutKind::Inset;
      else if (v == "side") request.options.layout = exporter::EvidenceLayoutKind::Side;
      else if (v == "front") request.options.layout = exporter::EvidenceLayoutKind::Front;
      else if (v == "rear") request.options.layout = exporter::EvidenceLayoutKind::Rear;
      else return bad("inset, side, front or rear");
      ++i;
    } else if (arg == "--corner") {
      const std::string_view v = value ? value : "";
      if (v == "top-left") request.options.corner = exporter::Corner::TopLeft;
      else if (v == "top-right") request.options.corner = exporter::Corner::TopRight;
      else if (v == "bottom-left") request.options.corner = exporter::Corner::BottomLeft;
      else if (v == "bottom-right") request.options.corner = exporter::Corner::BottomRight;
      else return bad("top-left, top-right, bottom-left or bottom-right");
      ++i;
    } else if (arg == "--crf") {
      char* end = nullptr;
      const long crf = value ? std::strtol(value, &end, 10) : -1;
      if (!value || *end != '\0' || crf < 0 || crf > 51) return bad("a whole number from 0 to 51");
      request.options.crf = static_cast<int>(crf);
      ++i;
    } else if (arg == "--preset") {
      if (!value) return bad("an x264 preset");
      request.options.preset = value;
      ++i;
    } else if (arg == "--unit") {
      const std::string_view v = value ? value : "";
      if (v == "kmh") request.options.unit = platform::SpeedUnit::Kmh;
      else if (v == "mph") request.options.unit = platform::SpeedUnit::Mph;
      else return bad("kmh or mph");
      ++i;
    } else if (arg == "--zone") {
      const std::string_view v = value ? value : "";
      if (v == "local") request.options.zone = {platform::TimeZoneMode::Local, 0};
      else if (v == "utc") request.options.zone = {platform::TimeZoneMode::Utc, 0};
      else if (const auto offset = parseOffset(v)) request.options.zone = {platform::TimeZoneMode::Fixed, *offset};
      else return bad("local, utc or an offset such as +02:00");
      ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "q58-export: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.size() < 2) {
    usage(stderr);
    return 2;
  }
  request.outputFolder = paths.back();
  paths.pop_back();
  request.recordings = std::move(paths);

  // Ctrl-C cancels: the export stops at its next picture and removes its file.
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  Progress progress;
  try {
    const auto result =
        exporter::exportEvidence(request, [&](double done) { return progress(done) && !interrupted.load(); });
    progress.end();
    for (const std::string& file : result.files) std::printf("%s\n", file.c_str());
    return 0;
  } catch (const exporter::ExportError& e) {
    progress.end();
    std::fprintf(stderr, "q58-export: %s\n", e.what());
    return e.cancelled() ? 130 : 1;
  } catch (const std::exception& e) {
    progress.end();
    std::fprintf(stderr, "q58-export: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--video") return exportVideo(argc, argv);
  }
  q58::exporter::ExportRequest request;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto seconds = [&](std::optional<double>& into) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "q58-export: %s needs a time in seconds\n", argv[i]);
        return false;
      }
      double value = 0;
      if (const q58::platform::Status read = q58::platform::parseClockSeconds(argv[i + 1], value); !read.ok()) {
        std::fprintf(stderr, "q58-export: %s needs a time in seconds: %s\n", argv[i], read.message().c_str());
        return false;
      }
      into = value;
      ++i;
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--from") {
      if (!seconds(request.from)) return 2;
    } else if (arg == "--to") {
      if (!seconds(request.to)) return 2;
    } else if (arg == "--still") {
      if (!seconds(request.still)) return 2;
    } else if (arg == "--gpx") {
      request.gpx = true;
    } else if (arg == "--kml") {
      request.kml = true;
    } else if (arg == "--force") {
      request.force = true;
    } else if (arg == "--join") {
      request.join = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "q58-export: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.size() < 2) {
    usage(stderr);
    return 2;
  }
  request.recording = paths[0];
  request.following.assign(paths.begin() + 1, paths.end() - 1);
  request.outputFolder = paths.back();
  // A .TS file's video is not exported; the other parts are.
  const std::string& r = request.recording;
  if (q58::exporter::RecordingFile::kindOf(r) == q58::exporter::RecordingKind::Ts) {
    request.video = false;
    if (!request.gpx && !request.kml && !request.still) {
      std::fprintf(stderr,
                   "q58-export: %s: a .TS recording's video is already standard; ask for --gpx, --kml or --still\n",
                   r.c_str());
      return 2;
    }
  }

  Progress progress;
  try {
    const auto result = q58::exporter::exportRecording(request, [&](double done) { return progress(done); });
    progress.end();
    for (const std::string& note : result.notes) std::fprintf(stderr, "q58-export: %s\n", note.c_str());
    for (const std::string& file : result.files) std::printf("%s\n", file.c_str());
    return 0;
  } catch (const std::exception& e) {
    progress.end();
    std::fprintf(stderr, "q58-export: %s\n", e.what());
    return 1;
  }
}
