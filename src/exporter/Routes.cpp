/*
 * Turns a route into GPX or KML text, and cuts a route down to a span of time. Both writers build
 * one string in memory, walking the route line by line, and pass the name through escapeXml and
 * every figure through number(). routeBetween returns a route of the same type, so its result can
 * go straight to either writer.
 */
#include "exporter/Routes.h"

#include <charconv>
#include <cmath>

#include "telemetry/Text.h"

namespace q58::exporter {
namespace {

// Fixed-point digits that do not depend on the process's numeric locale.
std::string number(double value, int decimals) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  // A value too long for the buffer becomes "0", so the document still gets a number there.
  return error == std::errc() ? std::string(text, end) : std::string("0");
}

}  // namespace

std::string gpxDocument(const route::Route& r, const std::string& name) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"q58-export\" xmlns=\"http://www.topografix.com/GPX/1/1\"\n"
      "     xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v2\"\n"
      "     xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
      "     xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
      "  <trk>\n    <name>" +
      telemetry::text::escapeXml(name) + "</name>\n";
  for (const auto& line : r.lines) {
    out += "    <trkseg>\n";
    for (const route::RoutePoint& p : line) {
      out += "      <trkpt lat=\"" + number(p.latitude, 7) + "\" lon=\"" + number(p.longitude, 7) + "\">";
      // A point whose utc is not finite is written without a time element.
      if (std::isfinite(p.utc)) out += "<time>" + route::isoTime(p.utc) + "</time>";
      // Speed goes from km/h to m/s: 90 km/h is written as 25.00.
      out += "<extensions><gpxtpx:TrackPointExtension><gpxtpx:speed>" + number(p.speedKmh / 3.6, 2) +
             "</gpxtpx:speed><gpxtpx:course>" + number(p.course, 1) +
             "</gpxtpx:course></gpxtpx:TrackPointExtension></extensions></trkpt>\n";
    }
    out += "    </trkseg>\n";
  }
  out += "  </trk>\n</gpx>\n";
  return out;
}

std::string kmlDocument(const route::Route& r, const std::string& name) {
  const std::string escaped = telemetry::text::escapeXml(name);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n  <Document>\n    <name>" +
      escaped + "</name>\n    <Placemark>\n      <name>" + escaped + "</name>\n";
  // A Placemark takes a single geometry, so several lines need the MultiGeometry around them.
  const bool multi = r.lines.size() > 1;
  if (multi) out += "      <MultiGeometry>\n";
  for (const auto& line : r.lines) {
    // A line needs two positions: a run of one, where the fix was lost right after it, is a Point.
    const bool point = line.size() == 1;
    out += point ? "      <Point><coordinates>\n" : "      <LineString><tessellate>1</tessellate><coordinates>\n";
    for (const route::RoutePoint& p : line) {
      out += "        " + number(p.longitude, 7) + "," + number(p.latitude, 7) + ",0\n";
    }
    out += point ? "      </coordinates></Point>\n" : "      </coordinates></LineString>\n";
  }
  if (multi) out += "      </MultiGeometry>\n";
  out += "    </Placemark>\n  </Document>\n</kml>\n";
  return out;
}

// The end is exclusive, so adjoining spans share no point: one at 10 s falls in [10, 20) and not
// in [0, 10).
route::Route routeBetween(const route::Route& r, double from, double to) {
  route::Route out;
  for (const auto& line : r.lines) {
    // Each line is filtered on its own, so a gap between two lines is never joined up.
    std::vector<route::RoutePoint> kept;
    for (const route::RoutePoint& p : line) {
      if (p.seconds >= from && p.seconds < to) kept.push_back(p);
    }
    // A line with no point left is dropped, which spares the writers empty segments; a span
    // without points gives a route without lines.
    if (!kept.empty()) out.lines.push_back(std::move(kept));
  }
  return out;
}

}  // namespace q58::exporter
