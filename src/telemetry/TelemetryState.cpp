#include "telemetry/TelemetryState.h"

#include "telemetry/Text.h"

namespace q58::telemetry {
namespace {

constexpr std::string_view NOFIX_DATE = "--/--/----";
constexpr std::string_view NOFIX_TIME = "--:--:--";
constexpr std::string_view ZERO_GYRO = "<gyroX>0</gyroX><gyroY>0</gyroY><gyroZ>0</gyroZ>";

const std::string& field(const std::vector<std::string>& fields, size_t index) {
  if (index >= fields.size()) throw FixError("sentence field " + std::to_string(index) + " missing");
  return fields[index];
}

// The n characters from position start; the field must hold them all.
std::string cut(const std::string& fieldText, size_t start, size_t n) {
  std::optional<std::string_view> piece = text::characters(fieldText, start, n);
  if (!piece) throw FixError("sentence field too short: " + fieldText);
  return std::string(*piece);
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

void TelemetryState::decodeFix(const std::vector<std::string>& fields) {
  using text::escapeXml;
  const std::string& f3 = field(fields, 3);
  const std::string& f5 = field(fields, 5);
  std::string latDegrees = cut(f3, 0, 2), latMinutes = cut(f3, 2, 2);
  std::string latDecimals1 = cut(f3, 5, 2), latDecimals2 = cut(f3, 7, 2);
  std::string latMinutesAll = cut(f3, 2, 7);
  std::string lonDegrees = cut(f5, 0, 3), lonMinutes = cut(f5, 3, 2);
  std::string lonDecimals1 = cut(f5, 6, 2), lonDecimals2 = cut(f5, 8, 2);
  std::string lonMinutesAll = cut(f5, 3, 7);
  const std::string& f4 = field(fields, 4);
  const std::string& f6 = field(fields, 6);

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
    throw FixError("fix out of range: " + f3 + " " + f5 + " " + (fields.size() > 7 ? fields[7] : ""));

  // The minute decimals stand where seconds and their hundredths would.
  currentPosDisplay = escapeXml(latDegrees) + "° " + escapeXml(latMinutes) + "′ " + escapeXml(latDecimals1) +
                      "." + escapeXml(latDecimals2) + "″ " + escapeXml(f4) + "&lt;br/&gt;" +
                      escapeXml(lonDegrees) + "° " + escapeXml(lonMinutes) + "′ " + escapeXml(lonDecimals1) +
                      "." + escapeXml(lonDecimals2) + "″ " + escapeXml(f6);

  if (f4.starts_with("S")) latitude = -latitude;
  if (f6.starts_with("W")) longitude = -longitude;
  // The element named longitude carries the latitude, and the other way round.
  currentPosLON = text::fixed(latitude);
  currentPosLAT = text::fixed(longitude);

  currentSpeed = text::fixed(text::leadingDouble(field(fields, 7)) * 1.852, 0);  // knots to km/h

  float course = text::leadingFloat(field(fields, 8));
  currentAngle = text::fixed(course, 0);
  currentDirection = currentAngle;
  currentDirectionStr = sector(course);

  const std::string& f1 = field(fields, 1);
  const std::string& f9 = field(fields, 9);
  std::string when = "20" + cut(f9, 4, 2) + "-" + cut(f9, 2, 2) + "-" + cut(f9, 0, 2) + " " + cut(f1, 0, 2) + ":" +
                     cut(f1, 2, 2) + ":" + cut(f1, 4, 2) + " +0000";
  if (std::optional<double> instant = platform::parseDate(when, "yyyy-MM-dd HH:mm:ss Z")) {
    currentDate = escapeXml(dateFormat_.format(*instant));
    currentTime = escapeXml(timeFormat_.format(*instant));
  } else {
    currentDate = NOFIX_DATE;
    currentTime = NOFIX_TIME;
  }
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
