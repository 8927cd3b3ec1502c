/*
 * Turns the command's words into one Command that says what to do: export, make an evidence video,
 * show help, or refuse with a message. readCommand looks for --video first and, if it is there,
 * hands all the words to readEvidence, which knows a different set of options. Both walk the words
 * once from left to right; an option that takes a value also consumes the next word, and a word
 * that is no option is a path. The last path is the output folder, so both need at least two. Bad
 * input comes back as a Command too, and the walk stops at the first bad word.
 */
#include "ExportOptions.h"

#include <algorithm>
#include <charconv>

#include "platform/TimeValue.h"
#include "platform/ZoneTime.h"

namespace q58::exportcli {
namespace {

// all_of is true for an empty text, so emptiness has to be tested apart.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number of at most digits digits; none for anything else (a sign, a space, an
// empty text), so that no value can overflow.
std::optional<int> smallNumber(std::string_view text, std::size_t digits) {
  if (!allDigits(text) || text.size() > digits) return std::nullopt;
  int value = 0;
  // The result needs no check: the text is all digits and, with the two digits callers allow, at
  // most 99. Leading zeros pass, so "07" gives 7.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A bad value gets its message alone; an unknown option or too few paths also asks for the usage
// text.
Command refused(std::string error, bool showUsage = false) {
  Command command;
  command.action = Command::Action::Refused;
  command.error = std::move(error);
  command.showUsage = showUsage;
  return command;
}

Command readEvidence(const std::vector<std::string>& arguments, const platform::Settings& settings) {
  Command command;
  command.action = Command::Action::Evidence;
  exporter::EvidenceRequest& request = command.evidenceRequest;
  // The settings go in before any option is read, so an option given overrides them and one left
  // out keeps them.
  request.options.unit = settings.speedUnit;
  request.options.zone = settings.timeZone;
  request.options.position = settings.positionFormat;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    const std::optional<std::string_view> value =
        i + 1 < arguments.size() ? std::optional<std::string_view>(arguments[i + 1]) : std::nullopt;
    // A missing value reads as empty, which matches none of the fixed words below; branches that
    // parse the text test value as well.
    const std::string_view v = value.value_or("");
    auto bad = [&](const char* what) { return refused(arg + " needs " + what); };
    if (arg == "--video") continue;
    if (arg == "--map") {
      request.options.map = true;
    } else if (arg == "--force") {
      request.force = true;
    } else if (arg == "--from" || arg == "--to") {
      std::optional<double>& into = arg == "--from" ? request.from : request.to;
      double seconds = 0;
      if (!value || !platform::parseClockSeconds(v, seconds).ok()) return bad("a time in seconds");
      into = seconds;
      // Steps over the value; otherwise the 12 of "--from 12" would be taken for a recording.
      ++i;
    } else if (arg == "--layout") {
      if (v == "inset") request.options.layout = exporter::EvidenceLayoutKind::Inset;
      else if (v == "side") request.options.layout = exporter::EvidenceLayoutKind::Side;
      else if (v == "front") request.options.layout = exporter::EvidenceLayoutKind::Front;
      else if (v == "rear") request.options.layout = exporter::EvidenceLayoutKind::Rear;
      else return bad("inset, side, front or rear");
      ++i;
    } else if (arg == "--corner") {
      if (v == "top-left") request.options.corner = exporter::Corner::TopLeft;
      else if (v == "top-right") request.options.corner = exporter::Corner::TopRight;
      else if (v == "bottom-left") request.options.corner = exporter::Corner::BottomLeft;
      else if (v == "bottom-right") request.options.corner = exporter::Corner::BottomRight;
      else return bad("top-left, top-right, bottom-left or bottom-right");
      ++i;
    } else if (arg == "--crf") {
      const std::optional<int> crf = smallNumber(v, 2);
      // "52" passes the two-digit limit and is stopped here; "051" already fails for its length.
      if (!value || !crf || *crf > 51) return bad("a whole number from 0 to 51");
      request.options.crf = *crf;
      ++i;
    } else if (arg == "--preset") {
      if (!value || std::find(std::begin(X264_PRESETS), std::end(X264_PRESETS), v) == std::end(X264_PRESETS))
        return bad("an x264 preset, ultrafast to veryslow");
      request.options.preset = std::string(v);
      ++i;
    } else if (arg == "--unit") {
      if (v == "kmh") request.options.unit = platform::SpeedUnit::Kmh;
      else if (v == "mph") request.options.unit = platform::SpeedUnit::Mph;
      else return bad("kmh or mph");
      ++i;
    } else if (arg == "--zone") {
      // The order decides: the two fixed words, then an offset, and only then a zone name.
      // "+02:00" is stored as 120 minutes.
      if (v == "local") request.options.zone = {platform::TimeZoneMode::Local, 0};
      else if (v == "utc") request.options.zone = {platform::TimeZoneMode::Utc, 0};
      else if (const auto offset = readZoneOffset(v); value && offset)
        request.options.zone = {platform::TimeZoneMode::Fixed, *offset};
      else if (value && platform::isKnownZone(std::string(v)))
        request.options.zone = {platform::TimeZoneMode::Named, 0, std::string(v)};
      else return bad("local, utc, an offset such as +02:00 or a zone such as Europe/Paris");
      ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is not refused but counts as a path.
      return refused("unknown option " + arg, true);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() < 2) return refused("", true);
  request.outputFolder = paths.back();
  // The folder must leave the list before the rest becomes the recordings: "a b out" gives a and
  // b.
  paths.pop_back();
  request.recordings = std::move(paths);
  return command;
}

}  // namespace

std::optional<int> readZoneOffset(std::string_view text) {
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const int sign = text[0] == '-' ? -1 : 1;
  const std::string_view rest = text.substr(1);
  const std::size_t colon = rest.find(':');
  // Without a colon the count is npos and the whole rest is the hours, so "+5" is 300 minutes
  // while "+0530" is refused for its four digits.
  const std::optional<int> hours = smallNumber(rest.substr(0, colon), 2);
  std::optional<int> minutes = 0;
  if (colon != std::string_view::npos) {
    const std::string_view after = rest.substr(colon + 1);
    // Minutes need exactly two digits: "+5:30" is read, "+5:3" is not.
    minutes = after.size() == 2 ? smallNumber(after, 2) : std::nullopt;
  }
  if (!hours || !minutes || *minutes > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-03:30" is -(3 * 60 + 30) = -210.
  const int total = sign * (*hours * 60 + *minutes);
  if (total < platform::kOffsetMinMinutes || total > platform::kOffsetMaxMinutes) return std::nullopt;
  return total;
}

Command readCommand(const std::vector<std::string>& arguments, const platform::Settings& settings) {
  if (std::find(arguments.begin(), arguments.end(), "--video") != arguments.end())
    return readEvidence(arguments, settings);

  Command command;
  command.action = Command::Action::Export;
  exporter::ExportRequest& request = command.exportRequest;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // Returns a refusal, or none on success, when it has stored the time and moved i past the
    // value.
    auto seconds = [&](std::optional<double>& into) -> std::optional<Command> {
      if (i + 1 >= arguments.size()) return refused(arg + " needs a time in seconds");
      double value = 0;
      if (const platform::Status read = platform::parseClockSeconds(arguments[i + 1], value); !read.ok())
        return refused(arg + " needs a time in seconds: " + read.message());
      into = value;
      ++i;
      return std::nullopt;
    };
    std::optional<Command> refusal;
    if (arg == "--help" || arg == "-h") {
      // A fresh Command, so nothing read so far goes along with the help.
      Command help;
      help.action = Command::Action::Help;
      return help;
    } else if (arg == "--from") {
      refusal = seconds(request.from);
    } else if (arg == "--to") {
      refusal = seconds(request.to);
    } else if (arg == "--still") {
      refusal = seconds(request.still);
    } else if (arg == "--gpx") {
      request.gpx = true;
    } else if (arg == "--kml") {
      request.kml = true;
    } else if (arg == "--force") {
      request.force = true;
    } else if (arg == "--join") {
      request.join = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return refused("unknown option " + arg, true);
    } else {
      paths.push_back(arg);
    }
    if (refusal) return *refusal;
  }
  if (paths.size() < 2) return refused("", true);
  request.recording = paths[0];
  // The paths between first and last: "a b c out" gives b and c, and two paths give an empty list.
  // The size check above keeps this range valid.
  request.following.assign(paths.begin() + 1, paths.end() - 1);
  request.outputFolder = paths.back();
  return command;
}

}  // namespace q58::exportcli
