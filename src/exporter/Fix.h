#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q58::exporter {

// A valid position fix of a $GPRMC sentence, in numbers.
struct Fix {
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
  double speedKmh = 0;
  double courseDeg = 0;
  std::int64_t utcSeconds = 0;  // since 1970-01-01 UTC
  int utcMillis = 0;
};

// The fix of a sentence with a valid fix (as the route reader takes it) whose date and
// time read as such; none otherwise.
std::optional<Fix> parseFix(std::string_view sentence);

// The sentence of a main page's sub-table (512 bytes), when its position flag is set.
std::optional<std::string> sentenceOf(const std::uint8_t* subTable);

// "YYYYMMDD-HHMMSS" of a UTC time, as export file names begin.
std::string fileStamp(std::int64_t utcSeconds);
// ISO 8601 with microseconds and "Z", as MP4 creation times are written.
std::string isoTime(std::int64_t utcSeconds, int millis = 0);

}  // namespace q58::exporter
