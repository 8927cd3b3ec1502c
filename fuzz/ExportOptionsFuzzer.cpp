// q58-export's option reading over any command line.
//
// Input: the arguments, separated by zero bytes (up to 32), as a shell would hand them
// on; an argument may be empty.
//
// Checks: a refusal says why or asks for the usage; a taken command holds only values
// within their ranges (times finite and non-negative, the quality 0 to 51, a known preset,
// a zone offset within a day of UTC) and the paths it was given, none of them an option.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ExportOptions.h"
#include "FuzzSupport.h"

namespace {

using namespace q58;
using fuzz::check;

constexpr std::size_t MAX_ARGUMENTS = 32;

void checkTime(const std::optional<double>& t) {
  if (t) check(std::isfinite(*t) && *t >= 0, "a time is finite and not negative");
}

void checkPath(const std::string& path) { check(!(path.size() > 1 && path[0] == '-'), "a path is no option"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText({data, size});
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start <= input.size() && arguments.size() < MAX_ARGUMENTS;) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    arguments.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  platform::Settings settings;
  settings.timeZone = {platform::TimeZoneMode::Fixed, size % 2 ? 840 : -720};
  const exportcli::Command command = exportcli::readCommand(arguments, settings);
  using Action = exportcli::Command::Action;
  switch (command.action) {
    case Action::Refused:
      check(!command.error.empty() || command.showUsage, "a refusal says why");
      break;
    case Action::Help:
      check(std::find(arguments.begin(), arguments.end(), "--help") != arguments.end() ||
                std::find(arguments.begin(), arguments.end(), "-h") != arguments.end(),
            "help only when asked");
      break;
    case Action::Export: {
      const exporter::ExportRequest& r = command.exportRequest;
      checkTime(r.from);
      checkTime(r.to);
      checkTime(r.still);
      checkPath(r.recording);
      checkPath(r.outputFolder);
      for (const std::string& p : r.following) checkPath(p);
      break;
    }
    case Action::Evidence: {
      const exporter::EvidenceRequest& r = command.evidenceRequest;
      checkTime(r.from);
      checkTime(r.to);
      check(r.options.crf >= 0 && r.options.crf <= 51, "the quality lies from 0 to 51");
      check(std::find(std::begin(exportcli::X264_PRESETS), std::end(exportcli::X264_PRESETS), r.options.preset) !=
                std::end(exportcli::X264_PRESETS),
            "a known preset");
      check(r.options.zone.offsetMinutes >= platform::kOffsetMinMinutes &&
                r.options.zone.offsetMinutes <= platform::kOffsetMaxMinutes,
            "a zone offset within a day of UTC");
      check(!r.recordings.empty(), "a recording to export");
      checkPath(r.outputFolder);
      for (const std::string& p : r.recordings) checkPath(p);
      break;
    }
  }
  // The zone reader on its own: what it takes is a whole offset in the settings' range.
  if (!arguments.empty()) {
    if (const auto offset = exportcli::readZoneOffset(arguments.front()))
      check(*offset >= platform::kOffsetMinMinutes && *offset <= platform::kOffsetMaxMinutes,
            "an offset lies within a day of UTC");
  }
  return 0;
}
