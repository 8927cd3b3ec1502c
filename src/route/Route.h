#pragma once
// The whole route of a recording, read from its position sentences: the pages of a raw
// recording (".sd" file or the card's chunk file) or the telemetry stream of a ".TS"
// file. One point per distinct valid fix; a sentence without a valid fix ends the line,
// and the next fix starts a new one.
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q58::route {

struct RoutePoint {
  double latitude = 0;   // decimal degrees, north positive
  double longitude = 0;  // decimal degrees, east positive
  double seconds = 0;    // from the recording's start (its first picture, or the .TS file's start)
  double speedKmh = 0;
  double course = 0;     // degrees over ground
  double utc = NAN;      // the fix's time, seconds since 1970 UTC; NaN when its date or time is unreadable
};

struct Route {
  std::vector<std::vector<RoutePoint>> lines;  // never an empty line
  bool empty() const { return lines.empty(); }
  std::size_t pointCount() const;
  const RoutePoint* first() const { return empty() ? nullptr : &lines.front().front(); }
};

// A $GPRMC sentence with a valid fix; none for any other sentence, a status other than
// "A", a field that does not parse, or a position off the globe.
std::optional<RoutePoint> parseFix(std::string_view sentence);

// Builds lines from fixes in time order: add() a fix, gap() for a sentence without one.
// A fix equal to the one before (the camera repeats a sentence on the pages until the
// next fix) adds nothing.
class RouteBuilder {
 public:
  void add(std::string_view sentence, double seconds);
  void gap();
  Route take() { return std::move(route_); }

 private:
  Route route_;
  bool lineOpen_ = false;
  std::string last_;
};

// The route of the file at path: a ".TS" file (by its name's ending, any letter case)
// through libavformat, anything else as pages (the chunk file when the path names
// "tmpVideo", else a recording file after its lead-in). None when the file is missing,
// is no regular file or cannot be read. keepGoing is asked now and then; a false answer
// ends the reading early with what was read.
std::optional<Route> readRoute(const std::string& path, const std::function<bool()>& keepGoing = {});

// "2014-05-01T16:30:00Z", with milliseconds when the time has them.
std::string isoTime(double utc);

// A GeoJSON FeatureCollection with one Feature: a LineString (a MultiLineString when the
// route has gaps) of [longitude, latitude] positions, and the properties "times" and
// "speeds" (one per position, in order) and "start" (the first fix's time, or null).
std::string routeGeoJson(const Route& route);

}  // namespace q58::route
