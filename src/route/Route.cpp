#include "route/Route.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/OpenFile.h"
#include "player/PageFormat.h"
#include "player/RecordingIndex.h"
#include "route/TsInput.h"
#include "route/TsTelemetryReader.h"
#include "telemetry/RawTelemetry.h"
#include "telemetry/Text.h"

namespace q58::route {
namespace {

constexpr double KNOTS_TO_KMH = 1.852;
constexpr double TICKS_PER_SECOND = 90000.0;
constexpr double GYRO_UNITS_PER_G = 200.0;
constexpr double EARTH_RADIUS_METRES = 6371008.8;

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

// Date ddmmyy (the century is always 20) and time hhmmss[.sss]; NaN when either is no
// valid date or time.
double utcOf(std::string_view date, std::string_view time) {
  const std::optional<std::int64_t> day = telemetry::fixDay(date);
  const std::optional<double> timeOfDay = telemetry::fixTimeOfDay(time);
  if (!day || !timeOfDay) return NAN;
  return static_cast<double>(*day) * telemetry::SECONDS_PER_DAY + *timeOfDay;
}

// Fields 1 (time) and 9 (date) of a sentence that holds "$GPRMC,".
std::pair<std::string_view, std::string_view> timeAndDate(std::string_view sentence) {
  const std::size_t at = sentence.find("$GPRMC,");
  if (at == std::string_view::npos) return {};
  const std::vector<std::string_view> fields = fieldsOf(sentence.substr(at));
  if (fields.size() < 10) return {fields.size() > 1 ? fields[1] : std::string_view(), {}};
  return {fields[1], fields[9]};
}

// The text to a zero byte within the sentence field of a main page's sub-table, when the
// position flag says it holds one.
std::optional<std::string_view> pageSentence(const std::uint8_t* page) { return player::positionTextOf(page); }

// Gyro samples of a main page's block as stored: count samples of three big-endian int16.
struct GyroBlock {
  std::int64_t pageOffset = 0;
  std::vector<std::array<std::int16_t, 3>> samples;
};

void readGyroBlock(const std::uint8_t* page, std::int64_t offset, std::vector<GyroBlock>& blocks) {
  const std::uint8_t* table = player::subTableOf(page);
  const std::size_t count = std::min<std::size_t>(table[telemetry::SUBTABLE_GYRO_COUNT], player::subtable::GYRO_MAX_SAMPLES);
  if (count == 0) return;
  std::vector<std::array<std::int16_t, 3>> samples(count);
  const std::uint8_t* block = table + telemetry::SUBTABLE_GYRO_BLOCK;
  for (std::size_t s = 0; s < count; ++s) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint8_t* at = block + s * player::subtable::GYRO_SAMPLE_SIZE + k * 2;
      samples[s][k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] << 8 | at[1]));
    }
  }
  // A block repeated on the next pages carries nothing new: the samples belong to the
  // time of the page that first held them.
  if (!blocks.empty() && blocks.back().samples == samples) return;
  blocks.push_back({offset, std::move(samples)});
}

std::optional<Route> readPageRoute(const std::string& path, const std::function<bool()>& keepGoing, double ownTime) {
  // Sentences as they come, each once in a row: a sentence, or a gap (empty).
  struct Entry {
    std::int64_t pageOffset;
    std::string sentence;
  };
  std::vector<Entry> entries;
  std::vector<GyroBlock> blocks;
  std::string previous;
  bool hadPrevious = false;
  const player::FileKind kind = player::fileKindOf(path);
  const std::optional<player::RecordingIndex> index = player::buildRecordingIndex(
      path, kind,
      [&](std::int64_t offset, const std::uint8_t* page) {
        readGyroBlock(page, offset, blocks);
        const std::optional<std::string_view> sentence = pageSentence(page);
        if (!sentence) return;
        if (hadPrevious && *sentence == previous) return;
        previous.assign(*sentence);
        hadPrevious = true;
        entries.push_back({offset, previous});
      },
      keepGoing);
  if (!index) return std::nullopt;

  // A page's sentence and gyro block are those of the time the page was written: the
  // time of the last main frame that begins in it.
  auto pageSeconds = [&](std::int64_t pageOffset) {
    const std::int64_t frame =
        std::max<std::int64_t>(0, index->mainFramesBefore(pageOffset + static_cast<std::int64_t>(player::PAGE_SIZE)) - 1);
    return index->frameRate > 0 ? static_cast<double>(frame) / index->frameRate : 0.0;
  };
  RouteBuilder builder(ownTime);
  for (const Entry& entry : entries) builder.add(entry.sentence, pageSeconds(entry.pageOffset));
  Route route = builder.take();
  route.cutOffset = index->cutOffset;  // the index ends there: nothing behind it was seen
  route.picturesSeconds = index->duration();

  // A block's samples are spread evenly from its page's time up to the next block's (the
  // last block's up to the end of the recording, or one frame on).
  const double end = index->duration();
  std::size_t total = 0;
  for (const GyroBlock& block : blocks) total += block.samples.size();
  route.gyro.reserve(total);
  double from = blocks.empty() ? 0.0 : pageSeconds(blocks.front().pageOffset);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    double to = b + 1 < blocks.size() ? pageSeconds(blocks[b + 1].pageOffset) : end;
    if (b + 1 == blocks.size() && to <= from && index->frameRate > 0) to = from + 1.0 / index->frameRate;
    const std::size_t n = blocks[b].samples.size();
    for (std::size_t s = 0; s < n; ++s) {
      const auto& v = blocks[b].samples[s];
      route.gyro.push_back({from + (to - from) * static_cast<double>(s) / static_cast<double>(n),
                            static_cast<float>(v[0] / GYRO_UNITS_PER_G), static_cast<float>(v[1] / GYRO_UNITS_PER_G),
                            static_cast<float>(v[2] / GYRO_UNITS_PER_G)});
    }
    from = to;
  }
  return route;
}

std::optional<Route> readTsRoute(const std::string& path, const std::function<bool()>& keepGoing, double ownTime) {
  TsTelemetryReader reader;
  if (!reader.open(path).ok()) return std::nullopt;
  RouteBuilder builder(ownTime);
  std::vector<GyroSample> gyro;
  // The file's clock as read on: where it steps back or leaps, the records go on one
  // record's step after the last one (at most a second), on a new line.
  double shift = 0, last = NAN, step = 1.0;
  while (!keepGoing || keepGoing()) {
    std::optional<TsRecord> record = reader.next();
    if (!record) break;
    double seconds = static_cast<double>(record->ticks) / TICKS_PER_SECOND + shift;
    if (std::isfinite(last)) {
      if (!(seconds >= last && seconds - last <= CLOCK_JUMP_SECONDS)) {
        shift += last + step - seconds;
        seconds = last + step;
        builder.gap();
      } else if (seconds > last) {
        step = std::min(1.0, seconds - last);
      }
    }
    last = seconds;
    builder.add(record->sentence, seconds);
    gyro.push_back({seconds, static_cast<float>(record->gyro[0]), static_cast<float>(record->gyro[1]),
                    static_cast<float>(record->gyro[2])});
  }
  Route route = builder.take();
  route.gyro = std::move(gyro);
  return route;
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
  // A missing speed or course reads as 0; one that is there must be a number. A speed
  // below 0 is no speed a receiver measures: none, as a missing one.
  const std::optional<double> knots = number(fields[7]);
  const std::optional<double> course = number(fields[8]);
  if ((!fields[7].empty() && !knots) || (!fields[8].empty() && !course)) return std::nullopt;
  point.speedKmh = knots && *knots > 0 ? *knots * KNOTS_TO_KMH : 0.0;
  point.course = course.value_or(0.0);
  point.utc = utcOf(fields[9], fields[1]);
  return point;
}

double greatCircleMetres(double latitude1, double longitude1, double latitude2, double longitude2) {
  constexpr double toRadians = 3.14159265358979323846 / 180.0;
  const double p1 = latitude1 * toRadians, p2 = latitude2 * toRadians;
  const double dp = p2 - p1, dl = (longitude2 - longitude1) * toRadians;
  const double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 2 * EARTH_RADIUS_METRES * std::asin(std::min(1.0, std::sqrt(h)));
}

bool jumpedBetween(const RoutePoint& from, const RoutePoint& to, bool byFixTimes) {
  // A receiver gives at most a few fixes a second, so less than a second reads as one.
  double seconds = byFixTimes && std::isfinite(from.utc) && std::isfinite(to.utc) ? to.utc - from.utc
                                                                                  : to.seconds - from.seconds;
  if (!(seconds >= 1.0)) seconds = 1.0;
  const double kmh = greatCircleMetres(from.latitude, from.longitude, to.latitude, to.longitude) / seconds * 3.6;
  return kmh > 2 * to.speedKmh + JUMP_MARGIN_KMH && kmh > JUMP_FLOOR_KMH;
}

namespace {
bool clockBroke(const RoutePoint& from, const RoutePoint& to) {
  const double elapsed = to.seconds - from.seconds;
  if (!(elapsed >= 0)) return true;
  if (std::isfinite(from.utc) && std::isfinite(to.utc)) {
    const double told = to.utc - from.utc;
    if (told < -CLOCK_STEP_BACK_SECONDS || told - elapsed > CLOCK_JUMP_SECONDS) return true;
  }
  return false;
}
}  // namespace

void RouteBuilder::keep(const RoutePoint& fix) {
  if (!lineOpen_) {
    route_.lines.emplace_back();
    lineOpen_ = true;
  }
  route_.lines.back().push_back(fix);
  lastKept_ = fix;
}

void RouteBuilder::add(std::string_view sentence, double seconds) {
  if (!last_.empty() && sentence == last_) return;
  last_.assign(sentence);
  std::optional<RoutePoint> fix = parseFix(sentence);
  if (!fix) {
    lineOpen_ = false;
    return;
  }
  fix->seconds = seconds;
  const auto [time, date] = timeAndDate(sentence);
  fix->utc = clock_.mend(date, time);
  const bool atNullIsland = std::fabs(fix->latitude) < 1e-7 && std::fabs(fix->longitude) < 1e-7;
  if (atNullIsland || fix->speedKmh > LOST_SPEED_KMH) {
    lineOpen_ = false;
    return;
  }
  if (lastKept_ && clockBroke(*lastKept_, *fix)) {
    // The times cannot tell how fast the way went: a new line, whose step from the last
    // kept fix counts unless it is a jump even by the recording's time.
    lineOpen_ = false;
    agreeing_.clear();
    if (!jumpedBetween(*lastKept_, *fix, false)) {
      route_.distanceMetres += greatCircleMetres(lastKept_->latitude, lastKept_->longitude, fix->latitude, fix->longitude);
    }
    keep(*fix);
    return;
  }
  if (lastKept_ && jumpedBetween(*lastKept_, *fix)) {
    lineOpen_ = false;
    if (!agreeing_.empty() && jumpedBetween(agreeing_.back(), *fix)) agreeing_.clear();
    agreeing_.push_back(*fix);
    if (fix->seconds - agreeing_.front().seconds < JUMP_AGREEING_SECONDS) return;
    // The kept fix before them was the wrong one: a new line from these on.
    std::vector<RoutePoint> restart = std::move(agreeing_);
    agreeing_.clear();
    for (std::size_t i = 0; i < restart.size(); ++i) {
      if (i > 0) {
        route_.distanceMetres += greatCircleMetres(restart[i - 1].latitude, restart[i - 1].longitude,
                                                   restart[i].latitude, restart[i].longitude);
      }
      keep(restart[i]);
    }
    return;
  }
  agreeing_.clear();
  // Across lost fixes too: the way from the last kept fix was driven all the same.
  if (lastKept_) route_.distanceMetres += greatCircleMetres(lastKept_->latitude, lastKept_->longitude, fix->latitude, fix->longitude);
  keep(*fix);
}

void RouteBuilder::gap() {
  lineOpen_ = false;
  last_.clear();
}

Route RouteBuilder::take() {
  // The highest speed held: from each fix, the lowest speed up to the first fix of the
  // same line at least TOP_SPEED_HOLD_SECONDS later.
  double top = 0;
  for (const auto& line : route_.lines) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      double held = line[i].speedKmh;
      bool long_enough = false;
      for (std::size_t k = i + 1; k < line.size() && !long_enough; ++k) {
        held = std::min(held, line[k].speedKmh);
        long_enough = line[k].seconds - line[i].seconds >= TOP_SPEED_HOLD_SECONDS - 1e-9;
      }
      if (long_enough) top = std::max(top, held);
    }
  }
  route_.topSpeedKmh = top;
  lineOpen_ = false;
  lastKept_.reset();
  agreeing_.clear();
  return std::move(route_);
}

Route joinRoutes(const std::vector<PlacedRoute>& routes, bool withGyro) {
  Route joined;
  // The last kept fix so far, in the joined time; none after a member not read, whose way
  // is unknown. lineGoesOn: no route without fixes lay between it and here.
  std::optional<RoutePoint> lastKept;
  bool lineGoesOn = false;
  for (const PlacedRoute& placed : routes) {
    if (placed.route == nullptr) {
      lastKept.reset();
      continue;
    }
    const Route& r = *placed.route;
    joined.distanceMetres += r.distanceMetres;
    joined.topSpeedKmh = std::max(joined.topSpeedKmh, r.topSpeedKmh);
    if (r.lines.empty()) lineGoesOn = false;
    for (std::size_t l = 0; l < r.lines.size(); ++l) {
      bool goesOn = false;
      if (l == 0 && lastKept) {
        RoutePoint first = r.lines[l].front();
        first.seconds += placed.offset;
        // As between two fixes of one route: the way was driven, unless the fix is a jump.
        if (!jumpedBetween(*lastKept, first)) {
          joined.distanceMetres += greatCircleMetres(lastKept->latitude, lastKept->longitude, first.latitude,
                                                     first.longitude);
          goesOn = lineGoesOn;
        }
      }
      if (!goesOn) joined.lines.emplace_back();
      for (RoutePoint p : r.lines[l]) {
        p.seconds += placed.offset;
        joined.lines.back().push_back(p);
      }
    }
    if (!r.lines.empty()) {
      lastKept = r.lines.back().back();
      lastKept->seconds += placed.offset;
      lineGoesOn = true;
    }
    if (withGyro && !r.gyro.empty()) {
      // A route whose samples run past the next one's start (a length read from a
      // container, not counted from the pictures) overlaps it by a moment: the later
      // route's samples hold from its first on.
      const double from = std::max(r.gyro.front().seconds + placed.offset, placed.offset);
      while (!joined.gyro.empty() && joined.gyro.back().seconds >= from) joined.gyro.pop_back();
      for (GyroSample s : r.gyro) {
        s.seconds += placed.offset;
        joined.gyro.push_back(s);
      }
    }
    joined.picturesSeconds = std::max(joined.picturesSeconds, placed.offset + r.picturesSeconds);
  }
  return joined;
}

std::optional<Route> readRoute(const std::string& path, const std::function<bool()>& keepGoing, double ownTime) {
  // Checked on a descriptor: a FIFO or folder the page names never blocks or reads.
  platform::OpenedFile file;
  if (!platform::openForReading(path, file).ok()) return std::nullopt;
  if (std::isnan(ownTime)) ownTime = static_cast<double>(file.info.st_mtim.tv_sec);
  // A transport stream is told by its packets, whatever its name.
  return player::isTransportStream(file.fd.get(), file.info.st_size) ? readTsRoute(path, keepGoing, ownTime)
                                                                      : readPageRoute(path, keepGoing, ownTime);
}

namespace {

// The mended time of a valid fix in sentence, as the route keeps it; NaN for none.
double fixTime(std::string_view sentence, double ownTime) {
  RouteBuilder builder(ownTime);
  builder.add(sentence, 0);
  const Route route = builder.take();
  return route.empty() ? NAN : route.first()->utc;
}

// The length of a transport stream's pictures, from its container; none when unknown.
std::optional<double> tsLength(const std::string& path) {
  AVFormatContext* opened = nullptr;
  if (!openTsInput(path, opened).ok()) return std::nullopt;
  std::unique_ptr<AVFormatContext, TsInputCloser> format(opened);
  if (avformat_find_stream_info(format.get(), nullptr) < 0 || format->duration == AV_NOPTS_VALUE ||
      format->duration <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(format->duration) / AV_TIME_BASE;
}

std::optional<RecordingSpan> tsSpan(const std::string& path, double ownTime) {
  TsTelemetryReader reader;
  if (!reader.open(path).ok()) return std::nullopt;
  RecordingSpan span;
  for (int k = 0; k < SPAN_TS_RECORDS && !std::isfinite(span.start); ++k) {
    const std::optional<TsRecord> record = reader.next();
    if (!record) break;
    const double utc = fixTime(record->sentence, ownTime);
    if (std::isfinite(utc)) span.start = utc - static_cast<double>(record->ticks) / TICKS_PER_SECOND;
  }
  if (!std::isfinite(span.start)) return std::nullopt;
  span.end = span.start + tsLength(path).value_or(0.0);
  return span;
}

std::optional<RecordingSpan> pageSpan(const std::string& path, int fd, std::int64_t size, double ownTime) {
  const player::FileKind kind = player::fileKindOf(fd, size);
  std::optional<std::int64_t> fixPage;
  double fixUtc = NAN;
  std::int64_t pagesSeen = 0;
  const std::optional<player::RecordingIndex> index = player::buildRecordingIndex(
      path, kind,
      [&](std::int64_t offset, const std::uint8_t* page) {
        ++pagesSeen;
        if (fixPage) return;
        if (const std::optional<std::string_view> sentence = pageSentence(page)) {
          const double utc = fixTime(*sentence, ownTime);
          if (std::isfinite(utc)) {
            fixUtc = utc;
            fixPage = offset;
          }
        }
      },
      [&] { return !fixPage && pagesSeen < SPAN_FIRST_PAGES; });
  if (!index || !fixPage || index->frameRate <= 0) return std::nullopt;
  RecordingSpan span;
  // A new fix is written from the first page after it came: the frames before that page
  // were recorded before it. (A camera's frame spans pages, so this is within a frame of
  // the route's reading, which takes the last frame beginning in the page.)
  const std::int64_t frame = index->mainFramesBefore(*fixPage);
  span.start = fixUtc - static_cast<double>(frame) / index->frameRate;
  span.end = span.start;
  // The last valid fix among the last pages, read from the end backwards.
  const std::int64_t first = player::firstPageOffset(kind);
  const std::int64_t pages = (size - first) / static_cast<std::int64_t>(player::PAGE_SIZE);
  std::array<std::uint8_t, player::PAGE_SIZE> page;
  for (std::int64_t k = pages - 1; k >= 0 && k >= pages - SPAN_LAST_PAGES; --k) {
    const off_t at = static_cast<off_t>(first + k * static_cast<std::int64_t>(player::PAGE_SIZE));
    if (::pread(fd, page.data(), page.size(), at) != static_cast<ssize_t>(page.size())) break;
    if (player::classifyPage(page.data()) != player::PageKind::Main) continue;
    const std::optional<std::string_view> sentence = pageSentence(page.data());
    const double utc = sentence ? fixTime(*sentence, ownTime) : NAN;
    if (!std::isfinite(utc)) continue;
    // An older recording behind a unit's cut ends earlier: the span is then its start's.
    span.end = std::max(span.start, utc);
    break;
  }
  return span;
}

}  // namespace

std::optional<RecordingSpan> recordingSpanOf(const std::string& path) {
  platform::OpenedFile file;
  if (!platform::openForReading(path, file).ok()) return std::nullopt;
  const auto ownTime = static_cast<double>(file.info.st_mtim.tv_sec);
  if (player::isTransportStream(file.fd.get(), file.info.st_size)) return tsSpan(path, ownTime);
  return pageSpan(path, file.fd.get(), file.info.st_size, ownTime);
}

std::string isoTime(double utc) {
  if (!std::isfinite(utc)) return {};
  // Rounded to whole milliseconds first, so that .9996 s carries into the next second.
  const auto totalMillis = static_cast<std::int64_t>(std::llround(utc * 1000.0));
  std::int64_t seconds = totalMillis / 1000;
  auto millis = static_cast<int>(totalMillis % 1000);
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  telemetry::civilFromDays(days, y, m, d);
  char text[64];
  const int h = static_cast<int>(rest / 3600), mi = static_cast<int>(rest / 60 % 60), s = static_cast<int>(rest % 60);
  if (millis > 0) {
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d, h, mi, s,
                  millis);
  } else {
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d, h, mi, s);
  }
  return text;
}

namespace {
// A line needs two positions. A fix lost right after one point leaves a run of one, which
// is left out of the lines; a route made only of such runs is written as points.
bool onlyLoneRuns(const Route& route) {
  return std::none_of(route.lines.begin(), route.lines.end(), [](const auto& line) { return line.size() > 1; });
}
}  // namespace

std::vector<bool> writtenPositions(const Route& route) {
  const bool all = onlyLoneRuns(route);
  std::vector<bool> written;
  for (const auto& line : route.lines) written.insert(written.end(), line.size(), all || line.size() > 1);
  return written;
}

std::string routeGeoJson(const Route& route) {
  std::vector<const std::vector<RoutePoint>*> runs;
  const bool points = onlyLoneRuns(route) && !route.empty();
  for (const auto& line : route.lines)
    if (points || line.size() > 1) runs.push_back(&line);
  std::string coordinates;
  std::string times;
  std::string speeds;
  const bool multi = !points && runs.size() > 1;
  for (std::size_t l = 0; l < runs.size(); ++l) {
    if (l > 0) coordinates += ',';
    if (multi) coordinates += '[';
    bool firstPoint = true;
    for (const RoutePoint& point : *runs[l]) {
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
  out += points ? "MultiPoint" : multi ? "MultiLineString" : "LineString";
  out += R"(","coordinates":[)" + coordinates + R"(]},"properties":{"times":[)" + times + R"(],"speeds":[)" + speeds +
         R"(],"start":)" + (start.empty() ? std::string("null") : "\"" + start + "\"") + "}}]}";
  return out;
}

}  // namespace q58::route
