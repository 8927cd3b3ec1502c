#include "exporter/Fix.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "telemetry/RawTelemetry.h"
#include "telemetry/Text.h"

namespace q58::exporter {
namespace {

bool allDigits(std::string_view text, std::size_t count) {
  if (text.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int number(std::string_view text, std::size_t at, std::size_t count) {
  return static_cast<int>(telemetry::text::leadingInteger(text.substr(at, count)));
}

// ddmm.mmmm or dddmm.mmmm: degrees then minutes with decimals.
std::optional<double> angle(std::string_view text, std::size_t degreeDigits, double limit) {
  if (!allDigits(text, degreeDigits + 2)) return std::nullopt;
  const double degrees = static_cast<double>(number(text, 0, degreeDigits));
  const double minutes = telemetry::text::leadingDouble(text.substr(degreeDigits));
  if (minutes >= 60.0 || degrees + minutes / 60.0 > limit) return std::nullopt;
  return degrees + minutes / 60.0;
}

}  // namespace

std::optional<Fix> parseFix(std::string_view sentence) {
  const std::size_t at = sentence.find("$GPRMC,");
  if (at == std::string_view::npos) return std::nullopt;
  const std::vector<std::string> f = telemetry::text::split(sentence.substr(at), ',');
  if (f.size() < 10 || f[2].empty() || f[2][0] != 'A') return std::nullopt;
  if (!allDigits(f[1], 6) || !allDigits(f[9], 6) || f[4].empty() || f[6].empty()) return std::nullopt;
  const auto lat = angle(f[3], 2, 90.0);
  const auto lon = angle(f[5], 3, 180.0);
  if (!lat || !lon) return std::nullopt;

  std::tm tm{};
  tm.tm_hour = number(f[1], 0, 2);
  tm.tm_min = number(f[1], 2, 2);
  tm.tm_sec = number(f[1], 4, 2);
  tm.tm_mday = number(f[9], 0, 2);
  tm.tm_mon = number(f[9], 2, 2) - 1;
  tm.tm_year = 100 + number(f[9], 4, 2);  // the century is always 20
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 ||
      tm.tm_mon > 11) {
    return std::nullopt;
  }
  Fix fix;
  fix.latitude = f[4][0] == 'S' ? -*lat : *lat;
  fix.longitude = f[6][0] == 'W' ? -*lon : *lon;
  fix.speedKmh = telemetry::text::leadingDouble(f[7]) * 1.852;
  fix.courseDeg = telemetry::text::leadingDouble(f[8]);
  fix.utcSeconds = static_cast<std::int64_t>(::timegm(&tm));
  if (f[1].size() > 7 && f[1][6] == '.') {
    fix.utcMillis = static_cast<int>(telemetry::text::leadingDouble("0" + f[1].substr(6)) * 1000.0 + 0.5) % 1000;
  }
  return fix;
}

std::optional<std::string> sentenceOf(const std::uint8_t* subTable) {
  if (subTable[telemetry::SUBTABLE_POSITION_FLAG] == 0) return std::nullopt;
  const auto* field = reinterpret_cast<const char*>(subTable + telemetry::SUBTABLE_SENTENCE);
  const void* end = std::memchr(field, 0, telemetry::SUBTABLE_SENTENCE_SIZE);
  if (end == nullptr) return std::nullopt;
  return std::string(field, static_cast<const char*>(end));
}

std::string fileStamp(std::int64_t utcSeconds) {
  const auto t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

std::string isoTime(std::int64_t utcSeconds, int millis) {
  const auto t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char full[64];
  std::snprintf(full, sizeof full, "%s.%06dZ", text, millis * 1000);
  return full;
}

}  // namespace q58::exporter
