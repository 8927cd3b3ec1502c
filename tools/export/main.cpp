// q58-export: exports a recording's cameras as MP4 files without re-encoding, its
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
#include <vector>

#include "exporter/EvidenceVideo.h"
#include "exporter/Exporter.h"
#include "exporter/RecordingFile.h"
#include "ExportOptions.h"
#include "platform/Settings.h"
#include "platform/ZoneTime.h"

namespace {

// The caller picks the stream: main passes stdout when help was asked for and stderr after a
// refusal. The whole text is the format string of fprintf and no arguments follow it, so a percent
// sign added to it has to be written twice.
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: q58-export [--from S] [--to S] [--gpx] [--kml] [--still S] [--force] [--join] RECORDING... OUTDIR\n"
               "\n"
               "Exports a raw recording (a .sd file or a card unit's chunk file) or a .TS recording into OUTDIR:\n"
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
               "A .TS recording (told by its content, whatever its name) exports alone as <start>.mp4:\n"
               "its cameras and sound copied as recorded, in the same way, with the same options.\n"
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
               "  --zone Z          local, utc, a fixed offset such as +02:00 or -05:30, or a zone\n"
               "                    of the time zone database such as Europe/Paris\n"
               "  --from S, --to S  as above; the video starts at the key frame at or before --from\n"
               "  --force           replace the file if it exists\n");
}

// A bar redrawn in place on a terminal; elsewhere a line a second.
class Progress {
 public:
  // Decided once, from standard error, since that is where the progress goes: redirected to a file
  // or pipe, it gets whole lines instead of carriage returns.
  Progress() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  // Takes the finished part as a fraction, so 0.5 shows as 50%. It returns true on both paths and
  // so never stops an export itself; exportVideo adds the check for cancelling in its own
  // callback.
  bool operator()(double done) {
    const auto now = std::chrono::steady_clock::now();
    const int percent = static_cast<int>(done * 100.0);
    if (terminal_) {
      // Calls can come far more often than the percentage changes, so an unchanged one draws
      // nothing. lastPercent_ starts at -1, which lets 0% be drawn too.
      if (percent == lastPercent_) return true;
      const int width = 40;
      // The division rounds down: 50% fills 20 of the 40 places and 99% fills 39, so the bar is
      // full only at 100%.
      const int filled = percent * width / 100;
      // The carriage return goes back over the bar drawn before. The first field prints that many
      // # signs, the second pads an empty string to the places left, so the closing bracket stays
      // in its column. The string of # signs must be at least width long.
      std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", width - filled, "",
                   percent);
      std::fflush(stderr);
      drawn_ = true;
    } else if (now - last_ >= std::chrono::seconds(1)) {
      std::fprintf(stderr, "q58-export: %d%%\n", percent);
      // Set only when a line is printed, so calls that come in between don't put off the next
      // line.
      last_ = now;
    }
    lastPercent_ = percent;
    return true;
  }
  // Leaves the bar's line, so call it before printing anything else. Without a drawn bar it prints
  // nothing, which spares an export that fails early an empty line.
  void end() {
    if (terminal_ && drawn_) std::fprintf(stderr, "\n");
  }

 private:
  bool terminal_;
  bool drawn_ = false;
  int lastPercent_ = -1;
  std::chrono::steady_clock::time_point last_{};
};

// Set by the signal handlers and read by exportVideo's progress callback. std::signal takes a
// plain function, which can't capture, so the flag lives out here. Nothing sets it back to false.
std::atomic<bool> interrupted{false};

// Runs the evidence export and returns the program's exit status: 0 when done, 1 when it failed,
// 130 when cancelled, which is how shells report a program ended by Ctrl-C (128 + signal 2).
int exportVideo(const q58::exporter::EvidenceRequest& request) {
  using namespace q58;
  // Ctrl-C cancels: the export stops at its next picture and removes its file.
  std::signal(SIGINT, [](int) { interrupted = true; });
  // With its default action this signal would end the process on the spot, leaving exportEvidence
  // no chance to clean up.
  std::signal(SIGTERM, [](int) { interrupted = true; });
  Progress progress;
  try {
    const auto result =
        exporter::exportEvidence(request, [&](double done) { return progress(done) && !interrupted.load(); });
    progress.end();
    // Only the paths of the written files go to standard output, so a script can read them without
    // sorting out progress or errors.
    for (const std::string& file : result.files) std::printf("%s\n", file.c_str());
    return 0;
  } catch (const exporter::ExportError& e) {
    progress.end();
    std::fprintf(stderr, "q58-export: %s\n", e.what());
    // Only an ExportError can tell a cancelled export from a failed one, hence its own handler
    // ahead of the general one.
    return e.cancelled() ? 130 : 1;
  } catch (const std::exception& e) {
    progress.end();
    std::fprintf(stderr, "q58-export: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  bool video = false;
  // readCommand needs the settings before it reads the options, so --video is looked for
  // beforehand. A match here only decides whether settings are loaded; the action is still
  // readCommand's choice.
  for (const std::string& argument : arguments) video = video || argument == "--video";
  // Only the evidence video takes its unit and zone from the player's settings.
  const q58::platform::Settings settings =
      video ? q58::platform::loadSettings(q58::platform::defaultSettingsPath()) : q58::platform::Settings{};
  q58::exportcli::Command command = q58::exportcli::readCommand(arguments, settings);
  switch (command.action) {
    case q58::exportcli::Command::Action::Help:
      usage(stdout);
      return 0;
    case q58::exportcli::Command::Action::Refused:
      // The error may be empty, and then only the usage is shown. Status 2 keeps a refused command
      // line apart from a failed export, which returns 1.
      if (!command.error.empty()) std::fprintf(stderr, "q58-export: %s\n", command.error.c_str());
      if (command.showUsage) usage(stderr);
      return 2;
    case q58::exportcli::Command::Action::Evidence:
      return exportVideo(command.evidenceRequest);
    case q58::exportcli::Command::Action::Export:
      // The only case that goes on past the switch. An action added to the enum without a case
      // here would also end up in the plain export below.
      break;
  }
  q58::exporter::ExportRequest& request = command.exportRequest;

  Progress progress;
  try {
    const auto result = q58::exporter::exportRecording(request, [&](double done) { return progress(done); });
    progress.end();
    // Notes come with a successful export and don't change its status. They go to standard error
    // to keep the list of files on standard output clear of them.
    for (const std::string& note : result.notes) std::fprintf(stderr, "q58-export: %s\n", note.c_str());
    for (const std::string& file : result.files) std::printf("%s\n", file.c_str());
    return 0;
  } catch (const std::exception& e) {
    progress.end();
    std::fprintf(stderr, "q58-export: %s\n", e.what());
    return 1;
  }
}
