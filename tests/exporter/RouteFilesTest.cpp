// The route and position forms of exported files, without a recording.
#include <gtest/gtest.h>

#include <string>

#include "exporter/Routes.h"
#include "exporter/Still.h"

namespace q58::exporter {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A line of KML needs two positions; a run of one, where the fix was lost right after it,
// is written as a Point.
TEST(RouteFiles, KmlWritesARunOfOnePositionAsAPoint) {
  const route::RoutePoint p{48.5, 11.25, 0.0, 40, 84, 1398961800.0};
  const route::RoutePoint q{48.6, 11.5, 1.0, 40, 84, 1398961801.0};
  const struct {
    const char* name;
    std::vector<std::vector<route::RoutePoint>> lines;
    std::size_t lineStrings, points;
    bool multi;
  } cases[] = {
      {"one line", {{p, q}}, 1, 0, false},
      {"a lone point after a line", {{p, q}, {p}}, 1, 1, true},
      {"a single fix", {{p}}, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route::Route route;
    route.lines = c.lines;
    const std::string kml = kmlDocument(route, "x.sd");
    EXPECT_EQ(count(kml, "<LineString>"), c.lineStrings);
    EXPECT_EQ(count(kml, "<Point>"), c.points);
    EXPECT_EQ(count(kml, "</Point>"), c.points);
    EXPECT_EQ(count(kml, "<MultiGeometry>"), c.multi ? 1u : 0u);
  }
}

// EXIF angles are degrees, minutes and 1/10000 seconds; rounding carries, so no part
// reads 60.
TEST(RouteFiles, ExifAnglePartsCarryRoundedSeconds) {
  const struct {
    double degrees;
    AngleParts parts;
  } cases[] = {
      {48.5, {48, 30, 0}},
      {-33.866667, {33, 52, 12}},  // sign is written as its own reference tag
      {11.516666666, {11, 31, 0}},
      {24.99999999, {25, 0, 0}},
      {121.0166666666, {121, 1, 0}},
      {10.0 + 59.0 / 60 + 59.999999 / 3600, {11, 0, 0}},
      {10.0 + 4.0 / 60 + 59.99996 / 3600, {10, 5, 0}},
      {0.0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.degrees);
    const AngleParts a = angleParts(c.degrees);
    EXPECT_EQ(a.degrees, c.parts.degrees);
    EXPECT_EQ(a.minutes, c.parts.minutes);
    EXPECT_NEAR(a.secondsE4, c.parts.secondsE4, 1.0);
    EXPECT_LT(a.minutes, 60u);
    EXPECT_LT(a.secondsE4, 600000u);
  }
}

}  // namespace
}  // namespace q58::exporter
