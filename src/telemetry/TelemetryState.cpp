#include "telemetry/TelemetryState.h"

#include <array>
#include <optional>

#include "telemetry/Text.h"

namespace q58::telemetry {
namespace {

constexpr std::string_view NOFIX_DATE = "--/--/----";
constexpr std::string_view NOFIX_TIME = "--:--:--";
constexpr std::string_view ZERO_GYRO = "<gyroX>0</gyroX><gyroY>0</gyroY><gyroZ>0</gyroZ>";

// The field at index; none when the sentence has no such field.
const std::string* field(const std::vector<std::string>& fields, size_t index) {
  return index < fields.size() ? &fields[index] : nullptr;
}

// The n characters from position start of each field, in order; none unless every field
// holds its characters.
struct Cut {
  const std::string& field;
  size_t start, n;
};
template <size_t N>
std::optional<std::array<std::string, N>> cutAll(const Cut (&cuts)[N]) {
  std::array<std::string, N> pieces;
  for (size_t i = 0; i < N; ++i) {
    std::optional<std::string_view> piece = text::characters(cuts[i].field, cuts[i].start, cuts[i].n);
    if (!piece) return std::nullopt;
    pieces[i] = std::string(*piece);
  }
  return pieces;
}

// Speeds from this value on are no fix: the sentence's speed field holds three whole digits
// of knots (1,852 km/h), far beyond any car.
constexpr double MAX_KNOTS = 1000;

// Whole degrees, minutes and their sum of one coordinate, before the hemisphere's sign.
bool onTheGlobe(std::int64_t degrees, float minutes, float value, float limit) {
  return degrees >= 0 && minutes >= 0 && minutes < 60 && value <= limit;
}

// Course over ground to compass sector; a course that is no number reads as north.
const char* sector(float course) {
  if (course < 23) return "N";
  if (course < 68) return "NE";
  if (course < 112) return "E";
  if (course < 157) return "SE";
  if (course < 202) return "S";
  if (course < 247) return "SW";
  if (course < 292) return "W";
  if (course < 337) return "NW";
  return "N";
}

}  // namespace

std::string gyroFragment(std::string_view x, std::string_view y, std::string_view z) {
  return "<gyroX>" + text::escapeXml(x) + "</gyroX><gyroY>" + text::escapeXml(y) + "</gyroY><gyroZ>" +
         text::escapeXml(z) + "</gyroZ>";
}

TelemetryState::TelemetryState(std::string locale, std::string timeZone)
    : dateFormat_(platform::DateStyle::Medium, platform::DateStyle::None, locale, timeZone),
      timeFormat_(platform::DateStyle::None, platform::DateStyle::Full, locale, timeZone) {}

bool TelemetryState::decodeFix(const std::vector<std::string>& fields) {
  using text::escapeXml;
  const std::string* f3 = field(fields, 3);
  const std::string* f5 = field(fields, 5);
  if (!f3 || !f5) return false;
  const auto position = cutAll<10>({{*f3, 0, 2}, {*f3, 2, 2}, {*f3, 5, 2}, {*f3, 7, 2}, {*f3, 2, 7},
                                    {*f5, 0, 3}, {*f5, 3, 2}, {*f5, 6, 2}, {*f5, 8, 2}, {*f5, 3, 7}});
  if (!position) return false;
  const auto& [latDegrees, latMinutes, latDecimals1, latDecimals2, latMinutesAll, lonDegrees, lonMinutes,
               lonDecimals1, lonDecimals2, lonMinutesAll] = *position;
  const std::string* f4 = field(fields, 4);
  const std::string* f6 = field(fields, 6);
  if (!f4 || !f6) return false;

  // Degrees in single precision, as the page has always been shown them.
  std::int64_t latWhole = text::leadingInteger(latDegrees), lonWhole = text::leadingInteger(lonDegrees);
  float latMinutesValue = text::leadingFloat(latMinutesAll), lonMinutesValue = text::leadingFloat(lonMinutesAll);
  float latitude = static_cast<float>(latWhole) + latMinutesValue / 60;
  float longitude = static_cast<float>(lonWhole) + lonMinutesValue / 60;
  // A damaged sentence can hold any digits; a position off the globe or an impossible
  // speed is no fix rather than a wild jump on the map. A missing speed field fails below.
  double knots = fields.size() > 7 ? text::leadingDouble(fields[7]) : 0;
  if (!onTheGlobe(latWhole, latMinutesValue, latitude, 90) || !onTheGlobe(lonWhole, lonMinutesValue, longitude, 180) ||
      !(knots >= 0 && knots < MAX_KNOTS))
    return false;

  // The minute decimals stand where seconds and their hundredths would.
  currentPosDisplay = escapeXml(latDegrees) + "° " + escapeXml(latMinutes) + "′ " + escapeXml(latDecimals1) +
                      "." + escapeXml(latDecimals2) + "″ " + escapeXml(*f4) + "&lt;br/&gt;" +
                      escapeXml(lonDegrees) + "° " + escapeXml(lonMinutes) + "′ " + escapeXml(lonDecimals1) +
                      "." + escapeXml(lonDecimals2) + "″ " + escapeXml(*f6);

  if (f4->starts_with("S")) latitude = -latitude;
  if (f6->starts_with("W")) longitude = -longitude;
  // The element named longitude carries the latitude, and the other way round.
  currentPosLON = text::fixed(latitude);
  currentPosLAT = text::fixed(longitude);

  const std::string* f7 = field(fields, 7);
  if (!f7) return false;
  currentSpeed = text::fixed(text::leadingDouble(*f7) * 1.852, 0);  // knots to km/h

  const std::string* f8 = field(fields, 8);
  if (!f8) return false;
  float course = text::leadingFloat(*f8);
  currentAngle = text::fixed(course, 0);
  currentDirection = currentAngle;
  currentDirectionStr = sector(course);

  const std::string* f1 = field(fields, 1);
  const std::string* f9 = field(fields, 9);
  if (!f1 || !f9) return false;
  const auto stamp = cutAll<6>({{*f9, 4, 2}, {*f9, 2, 2}, {*f9, 0, 2}, {*f1, 0, 2}, {*f1, 2, 2}, {*f1, 4, 2}});
  if (!stamp) return false;
  const auto& [year, month, day, hours, minutes, seconds] = *stamp;
  std::string when = "20" + year + "-" + month + "-" + day + " " + hours + ":" + minutes + ":" + seconds + " +0000";
  if (std::optional<double> instant = platform::parseDate(when, "yyyy-MM-dd HH:mm:ss Z")) {
    currentDate = escapeXml(dateFormat_.format(*instant));
    currentTime = escapeXml(timeFormat_.format(*instant));
  } else {
    currentDate = NOFIX_DATE;
    currentTime = NOFIX_TIME;
  }
  return true;
}

void TelemetryState::clearFix(bool withGyro) {
  currentSpeed = "---";
  currentPosDisplay = "--° --′ --.--″ -&lt;br/&gt;---° --′ --.--″ -";
  currentPosLON = "0.000";
  currentPosLAT = "000.00";
  currentDate = NOFIX_DATE;
  currentTime = NOFIX_TIME;
  currentDirection = "0";
  currentAngle = "000";
  if (withGyro) currentGyro = ZERO_GYRO;
}

void TelemetryState::forgetSource() {
  if (currentGyro.empty() && currentPosLON.empty()) return;
  clearFix(true);
  currentDirectionStr.clear();
}

std::string TelemetryState::GPS2XML() const {
  if (currentGyro.find("gyroX") == std::string::npos || currentPosLON.find('.') == std::string::npos)
    return std::string(NOCHANGE_DOCUMENT);
  return R"(<?xml version="1.0" encoding="UTF-8"?><GPS><dts>)" + text::fixed(currentTimestamp) + "</dts>" +
         currentGyro + "<speed>" + currentSpeed + "</speed><pos>" + currentPosDisplay + "</pos><longitude>" +
         currentPosLON + "</longitude><latitude>" + currentPosLAT + "</latitude><time>" + currentTime +
         "</time><date>" + currentDate + "</date><direction>rotate(" + currentDirection +
         "deg)</direction><direction_str>" + currentDirectionStr + "</direction_str><angle>" + currentAngle +
         "</angle></GPS>";
}

}  // namespace q58::telemetry
