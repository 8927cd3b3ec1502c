#include "route/Route.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "player/PageFormat.h"
#include "player/RecordingIndex.h"
#include "route/TsTelemetryReader.h"
#include "telemetry/RawTelemetry.h"
#include "telemetry/Text.h"

namespace q58::route {
namespace {

constexpr double KNOTS_TO_KMH = 1.852;
constexpr double TICKS_PER_SECOND = 90000.0;

std::vector<std::string_view> fieldsOf(std::string_view sentence) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = sentence.find(',');
    fields.push_back(sentence.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    sentence.remove_prefix(comma + 1);
  }
}

// The whole field as a number; empty fields read as empty.
std::optional<double> number(std::string_view field) {
  if (field.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// ddmm.mmmm or dddmm.mmmm, with its hemisphere letter; none off the globe.
std::optional<double> angle(std::string_view field, std::string_view hemisphere, double limit, char positive,
                            char negative) {
  const std::optional<double> value = number(field);
  if (!value || *value < 0 || hemisphere.empty()) return std::nullopt;
  const double degrees = std::floor(*value / 100.0);
  const double minutes = *value - degrees * 100.0;
  const double result = degrees + minutes / 60.0;
  if (minutes >= 60.0 || result > limit) return std::nullopt;
  if (hemisphere.front() == positive) return result;
  if (hemisphere.front() == negative) return -result;
  return std::nullopt;
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

int digits(std::string_view text, std::size_t at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Date ddmmyy (the century is always 20) and time hhmmss[.sss]; NaN when either is no
// valid date or time.
double utcOf(std::string_view date, std::string_view time) {
  if (date.size() != 6 || !allDigits(date) || time.size() < 6 || !allDigits(time.substr(0, 6))) return NAN;
  const int day = digits(date, 0), month = digits(date, 2), year = 2000 + digits(date, 4);
  const int hour = digits(time, 0), minute = digits(time, 2), second = digits(time, 4);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return NAN;
  double fraction = 0;
  if (time.size() > 6) {
    const std::optional<double> rest = number(std::string("0").append(time.substr(6)));
    if (!rest || time[6] != '.') return NAN;
    fraction = *rest;
  }
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) + fraction;
}

// The text to a zero byte within the sentence field of a main page's sub-table, when the
// position flag says it holds one.
std::optional<std::string_view> pageSentence(const std::uint8_t* page) {
  const std::uint8_t* table = player::subTableOf(page);
  if (table[telemetry::SUBTABLE_POSITION_FLAG] == 0) return std::nullopt;
  const std::uint8_t* field = table + telemetry::SUBTABLE_SENTENCE;
  const void* zero = std::memchr(field, 0, telemetry::SUBTABLE_SENTENCE_SIZE);
  if (!zero) return std::nullopt;  // damaged: no sentence
  return std::string_view(reinterpret_cast<const char*>(field),
                          static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field));
}

bool isTsPath(std::string_view path) {
  if (path.size() < 3) return false;
  std::string tail(path.substr(path.size() - 3));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".ts";
}

std::optional<Route> readPageRoute(const std::string& path, const std::function<bool()>& keepGoing) {
  // Sentences as they come, each once in a row: a sentence, or a gap (empty).
  struct Entry {
    std::int64_t pageOffset;
    std::string sentence;
  };
  std::vector<Entry> entries;
  std::string previous;
  bool hadPrevious = false;
  const player::FileKind kind = player::fileKindOf(path);
  const std::optional<player::RecordingIndex> index = player::buildRecordingIndex(
      path, kind,
      [&](std::int64_t offset, const std::uint8_t* page) {
        const std::optional<std::string_view> sentence = pageSentence(page);
        if (!sentence) return;
        if (hadPrevious && *sentence == previous) return;
        previous.assign(*sentence);
        hadPrevious = true;
        entries.push_back({offset, previous});
      },
      keepGoing);
  if (!index) return std::nullopt;

  // A page's sentence is the one of the time the page was written: the time of the last
  // main frame that begins in it.
  RouteBuilder builder;
  for (const Entry& entry : entries) {
    const std::int64_t frame =
        std::max<std::int64_t>(0, index->mainFramesBefore(entry.pageOffset + static_cast<std::int64_t>(player::PAGE_SIZE)) - 1);
    builder.add(entry.sentence, index->frameRate > 0 ? static_cast<double>(frame) / index->frameRate : 0.0);
  }
  return builder.take();
}

std::optional<Route> readTsRoute(const std::string& path, const std::function<bool()>& keepGoing) {
  TsTelemetryReader reader;
  if (!reader.open(path).ok()) return std::nullopt;
  RouteBuilder builder;
  while (!keepGoing || keepGoing()) {
    std::optional<TsRecord> record = reader.next();
    if (!record) break;
    builder.add(record->sentence, static_cast<double>(record->ticks) / TICKS_PER_SECOND);
  }
  return builder.take();
}

void appendNumber(std::string& out, double value, int decimals) { out += telemetry::text::fixed(value, decimals); }

}  // namespace

std::size_t Route::pointCount() const {
  std::size_t count = 0;
  for (const auto& line : lines) count += line.size();
  return count;
}

std::optional<RoutePoint> parseFix(std::string_view sentence) {
  const std::size_t at = sentence.find("$GPRMC,");
  if (at == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields = fieldsOf(sentence.substr(at));
  if (fields.size() < 10 || fields[2].empty() || fields[2].front() != 'A') return std::nullopt;
  const std::optional<double> latitude = angle(fields[3], fields[4], 90.0, 'N', 'S');
  const std::optional<double> longitude = angle(fields[5], fields[6], 180.0, 'E', 'W');
  if (!latitude || !longitude) return std::nullopt;
  RoutePoint point;
  point.latitude = *latitude;
  point.longitude = *longitude;
  // A missing speed or course reads as 0; one that is there must be a number.
  const std::optional<double> knots = number(fields[7]);
  const std::optional<double> course = number(fields[8]);
  if ((!fields[7].empty() && !knots) || (!fields[8].empty() && !course)) return std::nullopt;
  point.speedKmh = knots.value_or(0.0) * KNOTS_TO_KMH;
  point.course = course.value_or(0.0);
  point.utc = utcOf(fields[9], fields[1]);
  return point;
}

void RouteBuilder::add(std::string_view sentence, double seconds) {
  if (lineOpen_ && sentence == last_) return;
  std::optional<RoutePoint> fix = parseFix(sentence);
  if (!fix) {
    gap();
    return;
  }
  last_.assign(sentence);
  fix->seconds = seconds;
  if (!lineOpen_) {
    route_.lines.emplace_back();
    lineOpen_ = true;
  }
  route_.lines.back().push_back(*fix);
}

void RouteBuilder::gap() {
  lineOpen_ = false;
  last_.clear();
}

std::optional<Route> readRoute(const std::string& path, const std::function<bool()>& keepGoing) {
  // Both readers open the path through the platform's opener: anything but a regular file
  // is refused there, without blocking.
  return isTsPath(path) ? readTsRoute(path, keepGoing) : readPageRoute(path, keepGoing);
}

std::string isoTime(double utc) {
  if (!std::isfinite(utc)) return {};
  const double whole = std::floor(utc);
  const auto seconds = static_cast<std::int64_t>(whole);
  const auto millis = static_cast<int>(std::lround((utc - whole) * 1000.0));
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  char text[64];
  const int h = static_cast<int>(rest / 3600), mi = static_cast<int>(rest / 60 % 60), s = static_cast<int>(rest % 60);
  if (millis > 0 && millis < 1000) {
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d, h, mi, s,
                  millis);
  } else {
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d, h, mi, s);
  }
  return text;
}

std::string routeGeoJson(const Route& route) {
  std::string coordinates;
  std::string times;
  std::string speeds;
  const bool multi = route.lines.size() > 1;
  for (std::size_t l = 0; l < route.lines.size(); ++l) {
    if (l > 0) coordinates += ',';
    if (multi) coordinates += '[';
    bool firstPoint = true;
    for (const RoutePoint& point : route.lines[l]) {
      if (!firstPoint) coordinates += ',';
      if (!times.empty()) {
        times += ',';
        speeds += ',';
      }
      firstPoint = false;
      coordinates += '[';
      appendNumber(coordinates, point.longitude, 7);
      coordinates += ',';
      appendNumber(coordinates, point.latitude, 7);
      coordinates += ']';
      appendNumber(times, point.seconds, 3);
      appendNumber(speeds, point.speedKmh, 1);
    }
    if (multi) coordinates += ']';
  }
  const RoutePoint* first = route.first();
  const std::string start = first ? isoTime(first->utc) : std::string();
  std::string out = R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":")";
  out += multi ? "MultiLineString" : "LineString";
  out += R"(","coordinates":[)" + coordinates + R"(]},"properties":{"times":[)" + times + R"(],"speeds":[)" + speeds +
         R"(],"start":)" + (start.empty() ? std::string("null") : "\"" + start + "\"") + "}}]}";
  return out;
}

}  // namespace q58::route
