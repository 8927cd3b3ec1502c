#pragma once
// The whole route of a recording, read from its position sentences: the pages of a raw
// recording (".sd" file or the card's chunk file) or the telemetry stream of a ".TS"
// file. One point per distinct kept fix; a sentence without a valid fix, or a fix the
// receiver got wrong (lost), ends the line, and the next kept fix starts a new one.
// The same one pass yields the gyro samples with their times, so that the route, its
// figures and the events of a recording cost one reading of its file.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/FixTime.h"

namespace q58::route {

struct RoutePoint {
  double latitude = 0;   // decimal degrees, north positive
  double longitude = 0;  // decimal degrees, east positive
  double seconds = 0;    // from the recording's start (its first picture, or the .TS file's start)
  double speedKmh = 0;
  double course = 0;     // degrees over ground
  double utc = NAN;      // the fix's time, seconds since 1970 UTC; NaN when its date or time is unreadable
};

// One gyro sample: acceleration in g (the stored values / 200) on the camera's three axes,
// at seconds from the recording's start.
struct GyroSample {
  double seconds = 0;
  float x = 0, y = 0, z = 0;
};

struct Route {
  std::vector<std::vector<RoutePoint>> lines;  // never an empty line
  double distanceMetres = 0;  // great-circle steps between kept fixes
  double topSpeedKmh = 0;     // the highest speed held for at least TOP_SPEED_HOLD_SECONDS
  std::vector<GyroSample> gyro;  // in time order
  // Raw recordings: the file offset of the page where an older recording begins inside
  // a unit that was cut short (see player/UnitCut.h); the route ends before it.
  std::optional<std::int64_t> cutOffset;
  // Raw recordings: seconds of pictures, the main frames the key-frame index counted at
  // the recording's frame rate (0 while the rate is unknown, and for .TS recordings).
  double picturesSeconds = 0;
  bool empty() const { return lines.empty(); }
  std::size_t pointCount() const;
  const RoutePoint* first() const { return empty() ? nullptr : &lines.front().front(); }
};

inline constexpr double TOP_SPEED_HOLD_SECONDS = 2.0;
// A fix is lost, not a place, when it lies at (0, 0), reports more than this speed, or
// was reached from the last kept fix faster than both twice its reported speed plus
// JUMP_MARGIN_KMH and JUMP_FLOOR_KMH.
inline constexpr double LOST_SPEED_KMH = 400.0;
inline constexpr double JUMP_MARGIN_KMH = 50.0;
inline constexpr double JUMP_FLOOR_KMH = 300.0;
// Lost fixes in a row that agree with each other for this long are the receiver's true
// position after all (the fix before them was the wrong one): the route goes on from them.
inline constexpr double JUMP_AGREEING_SECONDS = 10.0;
// A clock is no measure of the way when, between two kept fixes, it steps back (the
// recording's time, or the fixes' own by more than CLOCK_STEP_BACK_SECONDS) or the fixes'
// own time runs ahead of the recording's by more than CLOCK_JUMP_SECONDS: the line ends
// there, as at a lost fix, and the fix starts a new one. A .TS file's clock that steps back
// or jumps ahead by more than CLOCK_JUMP_SECONDS (two files joined end to end, a camera's
// clock set anew) is read on from the record before it.
inline constexpr double CLOCK_STEP_BACK_SECONDS = 1.0;
inline constexpr double CLOCK_JUMP_SECONDS = 30.0;

// A $GPRMC sentence with a valid fix; none for any other sentence, a status other than
// "A", a field that does not parse, or a position off the globe. The time is the
// sentence's own, unmended.
std::optional<RoutePoint> parseFix(std::string_view sentence);

// Great-circle distance in metres.
double greatCircleMetres(double latitude1, double longitude1, double latitude2, double longitude2);

// Whether to could not have been reached from from: faster than both twice its reported
// speed plus JUMP_MARGIN_KMH and JUMP_FLOOR_KMH, over the fixes' own times when both are
// known and byFixTimes, else over the recording's (at least a second).
bool jumpedBetween(const RoutePoint& from, const RoutePoint& to, bool byFixTimes = true);

// Routes laid end to end in one time, as a trip's members are: each route's times shifted
// by its offset. A member not read (route null) breaks the line. Otherwise the last kept
// fix of one route and the first of the next are judged as two fixes in a row of one
// route: unless the second is a jump, the line goes on into the next route and the step
// between them counts in the distance. The top speed is the highest of the routes'; the
// gyro samples are joined too when withGyro.
struct PlacedRoute {
  double offset = 0;
  const Route* route = nullptr;
};
Route joinRoutes(const std::vector<PlacedRoute>& routes, bool withGyro = true);

// Builds lines from fixes in time order: add() a sentence, gap() where sentences are
// missing. A sentence equal to the one before (the camera repeats a sentence on the pages
// until the next fix) adds nothing. Fix times are mended (telemetry::FixClock), lost
// fixes dropped, and the distance and top speed counted over the kept ones.
class RouteBuilder {
 public:
  // ownTime: when the recording was made, seconds since 1970 UTC; NaN when unknown.
  explicit RouteBuilder(double ownTime = NAN) : clock_(ownTime) {}
  void add(std::string_view sentence, double seconds);
  void gap();
  Route take();

 private:
  void keep(const RoutePoint& fix);

  Route route_;
  bool lineOpen_ = false;
  std::string last_;
  telemetry::FixClock clock_;
  std::optional<RoutePoint> lastKept_;
  std::vector<RoutePoint> agreeing_;  // lost by a jump, each agreeing with the one before
};

// The route of the file at path: a transport stream (told by its content, whatever its
// name) through libavformat, anything else as pages (a chunk file or a recording file
// after its lead-in, told by its first pages). None when the file is missing,
// is no regular file or cannot be read. keepGoing is asked now and then; a false answer
// ends the reading early with what was read.
// ownTime: when the recording was made (the mark table's record time for a card unit),
// seconds since 1970 UTC; NaN takes the file's modification time.
std::optional<Route> readRoute(const std::string& path, const std::function<bool()>& keepGoing = {},
                               double ownTime = NAN);

// When a recording was made, by its own telemetry: its first picture's time (its first
// valid fix's, less how far into the recording that fix comes) and its last one's (a raw
// recording's last valid fix; a .TS file's start plus the length of its pictures). Only
// the first and the last pages are read (SPAN_FIRST_PAGES, SPAN_LAST_PAGES; the first
// SPAN_TS_RECORDS telemetry records of a .TS file). None when the file cannot be read or
// shows no valid fix there. Fix times are mended as the route mends them.
struct RecordingSpan {
  double start = NAN;  // seconds since 1970 UTC
  double end = NAN;    // never before start
};
inline constexpr std::int64_t SPAN_FIRST_PAGES = 2048;  // 32 MiB: past a receiver's cold start
inline constexpr std::int64_t SPAN_LAST_PAGES = 256;
inline constexpr int SPAN_TS_RECORDS = 600;
std::optional<RecordingSpan> recordingSpanOf(const std::string& path);

// "2014-05-01T16:30:00Z", with milliseconds when the time has them.
std::string isoTime(double utc);

// A GeoJSON FeatureCollection with one Feature: a LineString (a MultiLineString when the
// route has gaps) of [longitude, latitude] positions, and the properties "times" and
// "speeds" (one per position, in order) and "start" (the first fix's time, or null).
// Lines of a single position are left out; a route of nothing else is a MultiPoint.
std::string routeGeoJson(const Route& route);
// Which of the route's positions, in order, routeGeoJson writes.
std::vector<bool> writtenPositions(const Route& route);

}  // namespace q58::route
