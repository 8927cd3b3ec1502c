/*
 * Converts a position sentence into a numeric fix, lifts such a sentence out of a raw sub-table,
 * and formats UTC seconds as text. Parsing is left to the route reader, and absent or unusable
 * input gives an empty optional instead of an exception.
 */
#include "exporter/Fix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "route/Route.h"
#include "telemetry/RawTelemetry.h"

namespace q58::exporter {
std::optional<Fix> parseFix(std::string_view sentence) {
  const std::optional<route::RoutePoint> point = route::parseFix(sentence);
  if (!point || !std::isfinite(point->utc)) return std::nullopt;
  Fix fix;
  fix.latitude = point->latitude;
  fix.longitude = point->longitude;
  fix.speedKmh = point->speedKmh;
  fix.courseDeg = point->course;
  const double whole = std::floor(point->utc);
  fix.utcSeconds = static_cast<std::int64_t>(whole);
  // Rounding can reach 1000: a fraction of 0.9996 gives 1000 and is held at 999, so the
  // millisecond part never spills into a second that utcSeconds has not counted.
  fix.utcMillis = std::min(999, static_cast<int>(std::lround((point->utc - whole) * 1000.0)));
  return fix;
}

std::optional<std::string> sentenceOf(const std::uint8_t* subTable) {
  if (subTable[telemetry::SUBTABLE_POSITION_FLAG] == 0) return std::nullopt;
  const auto* field = reinterpret_cast<const char*>(subTable + telemetry::SUBTABLE_SENTENCE);
  // The search stays within the field, and a field without a terminating zero is rejected.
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
  // Milliseconds are widened to six digits: 250 becomes ".250000Z".
  std::snprintf(full, sizeof full, "%s.%06dZ", text, millis * 1000);
  return full;
}

}  // namespace q58::exporter
