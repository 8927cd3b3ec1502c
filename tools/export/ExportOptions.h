#pragma once
// What q58-export's command line asks for, read strictly: every value is checked whole
// before anything is read or written, so a mistyped option is refused, never half taken.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/EvidenceVideo.h"
#include "exporter/Exporter.h"
#include "platform/Settings.h"

namespace q58::exportcli {

struct Command {
  enum class Action {
    Help,      // --help: the usage to standard output
    Export,    // MP4, GPX, KML, stills: exportRequest
    Evidence,  // --video: evidenceRequest
    Refused,   // error (when not empty) and then, with showUsage, the usage to standard error
  };
  Action action = Action::Refused;
  exporter::ExportRequest exportRequest;
  exporter::EvidenceRequest evidenceRequest;
  std::string error;  // "--crf needs a whole number from 0 to 51"; without the program's name
  bool showUsage = false;
};

// Reads the arguments after the program's name. settings gives the evidence video's unit
// and zone unless --unit or --zone name them. Looks at no file: whether a recording is a
// .TS file is the caller's question.
Command readCommand(const std::vector<std::string>& arguments, const platform::Settings& settings);

// A fixed zone offset: "+2", "+02", "+02:00", "-05:30", as minutes east of UTC within
// the settings' range; none for anything else.
std::optional<int> readZoneOffset(std::string_view text);

// The x264 presets, fastest first.
inline constexpr std::string_view X264_PRESETS[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                    "medium",    "slow",      "slower",   "veryslow"};

}  // namespace q58::exportcli
