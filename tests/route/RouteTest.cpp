// Routes of recordings: sentences to fixes, lines and gaps, the three kinds of file, and
// the GeoJSON reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "SdRecording.h"
#include "TsFile.h"
#include "route/Route.h"

namespace q58::route {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "q58-route-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(Route, SentencesGiveFixesOrNone) {
  struct Case {
    const char* sentence;
    bool fix;
    double latitude = 0, longitude = 0, speed = 0;
    const char* utc = "";
  };
  const Case cases[] = {
      {"$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,010514,003.1,W", true, 48.1173, 11.516667, 41.4848,
       "2014-05-01T16:30:00Z"},
      {"$GPRMC,163000.250,A,3352.0000,S,15112.0000,W,0,0,311299,,,A*6C", true, -33.866667, -151.2, 0,
       "2099-12-31T16:30:00.250Z"},
      {"garbage before $GPRMC,010203,A,0000.0000,N,00000.0000,E,,,010100", true, 0, 0, 0, "2000-01-01T01:02:03Z"},
      {"$GPRMC,163000,V,4807.0380,N,01131.0000,E,022.4,084.4,010514,003.1,W", false},
      {"$GPRMC,163000,A,4807.0380,X,01131.0000,E,022.4,084.4,010514", false},
      {"$GPRMC,163000,A,4860.0000,N,01131.0000,E,022.4,084.4,010514", false},  // 60 minutes
      {"$GPRMC,163000,A,9100.0000,N,01131.0000,E,022.4,084.4,010514", false},  // beyond the pole
      {"$GPRMC,163000,A,4807.0380,N,18100.0000,E,022.4,084.4,010514", false},
      {"$GPRMC,163000,A,48o7.0380,N,01131.0000,E,022.4,084.4,010514", false},
      {"$GPRMC,163000,A,4807.0380,N,01131.0000,E,fast,084.4,010514", false},
      {"$GPRMC,163000,A,4807.0380,N", false},
      {"$GPGGA,163000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    const std::optional<RoutePoint> fix = parseFix(c.sentence);
    ASSERT_EQ(fix.has_value(), c.fix);
    if (!fix) continue;
    EXPECT_NEAR(fix->latitude, c.latitude, 1e-6);
    EXPECT_NEAR(fix->longitude, c.longitude, 1e-6);
    EXPECT_NEAR(fix->speedKmh, c.speed, 1e-3);
    EXPECT_EQ(isoTime(fix->utc), c.utc);
  }
  // A month that does not exist leaves the time unknown, not the fix.
  const auto noDate = parseFix("$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,011314");
  ASSERT_TRUE(noDate);
  EXPECT_TRUE(std::isnan(noDate->utc));
}

TEST(Route, RepeatedSentencesAddOnePointAndFixlessOnesStartANewLine) {
  const std::string a = "$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,010514";
  const std::string b = "$GPRMC,163001,A,4807.0400,N,01131.0100,E,022.4,084.4,010514";
  const std::string c = "$GPRMC,163005,A,4807.0500,N,01131.0200,E,022.4,084.4,010514";
  const std::string lost = "$GPRMC,163002,V,,,,,,,010514";
  RouteBuilder builder;
  builder.add(a, 0.0);
  builder.add(a, 0.4);
  builder.add(b, 1.0);
  builder.add(lost, 2.0);
  builder.add(lost, 3.0);
  builder.add(c, 5.0);
  const Route route = builder.take();
  ASSERT_EQ(route.lines.size(), 2u);
  ASSERT_EQ(route.lines[0].size(), 2u);
  ASSERT_EQ(route.lines[1].size(), 1u);
  EXPECT_EQ(route.lines[0][1].seconds, 1.0);
  EXPECT_EQ(route.lines[1][0].seconds, 5.0);
  EXPECT_EQ(route.pointCount(), 3u);
}

TEST(Route, GeoJsonIsALineStringOrAMultiLineStringInLongitudeLatitudeOrder) {
  RoutePoint p{48.5, 11.25, 0.0, 41.48, 84, 1398961800.0};
  RoutePoint q{48.6, 11.5, 1.5, 20.0, 84, 1398961801.5};
  Route one;
  one.lines = {{p, q}};
  EXPECT_EQ(routeGeoJson(one),
            R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"LineString",)"
            R"("coordinates":[[11.2500000,48.5000000],[11.5000000,48.6000000]]},"properties":{"times":[0.000,1.500],)"
            R"("speeds":[41.5,20.0],"start":"2014-05-01T16:30:00Z"}}]})");
  Route two;
  two.lines = {{p}, {q}};
  EXPECT_EQ(routeGeoJson(two),
            R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"MultiLineString",)"
            R"("coordinates":[[[11.2500000,48.5000000]],[[11.5000000,48.6000000]]]},"properties":{"times":[0.000,1.500],)"
            R"("speeds":[41.5,20.0],"start":"2014-05-01T16:30:00Z"}}]})");
  EXPECT_EQ(routeGeoJson(Route{}),
            R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"LineString",)"
            R"("coordinates":[]},"properties":{"times":[],"speeds":[],"start":null}}]})");
}

// The sample drives at 48 km/h from 25.0330 N, 121.5654 E, from 2014-05-01 16:30 UTC;
// 30 frames a second.
fixtures::SdRecordingOptions sdOptions(int frames) {
  fixtures::SdRecordingOptions options;
  options.mainWidth = 176;
  options.mainHeight = 144;
  options.subWidth = 160;
  options.subHeight = 120;
  options.frameCount = frames;
  return options;
}

constexpr double SD_START = 1398961800;  // 2014-05-01T16:30:00Z

void expectSdRoute(const Route& route, int frames, std::size_t lines) {
  ASSERT_EQ(route.lines.size(), lines);
  const RoutePoint& first = *route.first();
  // A page carries the sentence of the time it was written: the first lies within the
  // first second, a few dozen metres from the start.
  EXPECT_NEAR(first.latitude, 25.0330, 3e-4);
  EXPECT_NEAR(first.longitude, 121.5654, 3e-4);
  EXPECT_LT(first.seconds, 1.0);
  double previous = 0;
  for (const auto& line : route.lines) {
    for (const RoutePoint& point : line) {
      EXPECT_NEAR(point.speedKmh, 48.0, 0.1);  // 25.9 knots
      EXPECT_GE(point.seconds, previous);
      previous = point.seconds;
      // The page's time and its sentence's time agree within a frame.
      EXPECT_NEAR(point.utc - SD_START, point.seconds, 0.04);
    }
  }
  EXPECT_GT(previous, frames / 30.0 - 1.0);
  EXPECT_LE(previous, frames / 30.0);
}

TEST(Route, RecordingAndChunkFilesGiveTheirRoute) {
  TempDir dir;
  const fixtures::SdRecording recording = fixtures::makeSdRecording(sdOptions(120));
  const std::string sd = dir.file("2014-05-01-16-30-00.sd");
  fixtures::writeSdFile(sd, recording);
  const std::optional<Route> fromFile = readRoute(sd);
  ASSERT_TRUE(fromFile);
  expectSdRoute(*fromFile, 120, 1);
  EXPECT_GE(fromFile->pointCount(), 4u);

  const std::string chunk = dir.file("tmpVideo.sd");
  const auto units = fixtures::dataUnits(recording);
  std::ofstream(chunk, std::ios::binary).write(reinterpret_cast<const char*>(units.at(0).data()),
                                               static_cast<std::streamsize>(units[0].size()));
  const std::optional<Route> fromChunk = readRoute(chunk);
  ASSERT_TRUE(fromChunk);
  EXPECT_EQ(routeGeoJson(*fromChunk), routeGeoJson(*fromFile));
}

TEST(Route, ARecordingThatLosesItsFixHasTwoLines) {
  TempDir dir;
  fixtures::SdRecordingOptions options = sdOptions(150);
  options.noFixFromMs = 2000;
  options.noFixToMs = 3000;
  const std::string sd = dir.file("gap.sd");
  fixtures::writeSdFile(sd, fixtures::makeSdRecording(options));
  const std::optional<Route> route = readRoute(sd);
  ASSERT_TRUE(route);
  expectSdRoute(*route, 150, 2);
  EXPECT_LT(route->lines[0].back().utc - SD_START, 2.0);
  EXPECT_GE(route->lines[1].front().utc - SD_START, 3.0);
}

TEST(Route, ATsFileGivesOnePointPerTelemetryRecord) {
  TempDir dir;
  fixtures::TsFileOptions options;
  options.seconds = 6;
  options.firstRecordMs = 500;
  const std::string ts = dir.file("drive.TS");
  ASSERT_EQ(fixtures::writeTsFile(ts, options), std::nullopt);
  const std::vector<fixtures::TsTelemetryRecord> records = fixtures::tsTelemetryRecords(options);
  const std::optional<Route> route = readRoute(ts);
  ASSERT_TRUE(route);
  ASSERT_EQ(route->lines.size(), 1u);
  ASSERT_EQ(route->lines[0].size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RoutePoint expected = *parseFix(records[i].sentence);
    const RoutePoint& point = route->lines[0][i];
    EXPECT_NEAR(point.seconds, records[i].ticks / 90000.0, 1e-9);
    EXPECT_EQ(point.latitude, expected.latitude);
    EXPECT_EQ(point.longitude, expected.longitude);
    EXPECT_EQ(point.speedKmh, expected.speedKmh);
  }
  EXPECT_NEAR(route->first()->latitude, 48.1173, 1e-4);
  EXPECT_EQ(isoTime(route->first()->utc), "2014-05-01T16:30:00.500Z");
}

TEST(Route, MissingUnreadableAndFixlessFiles) {
  TempDir dir;
  EXPECT_FALSE(readRoute(dir.file("missing.sd")));
  EXPECT_FALSE(readRoute(dir.file("")));  // a folder
  EXPECT_FALSE(readRoute("/dev/zero"));
  fs::create_directory(dir.file("folder.TS"));
  EXPECT_FALSE(readRoute(dir.file("folder.TS")));

  // Files without sentences: routes without points.
  const std::string notTs = dir.file("broken.TS");
  std::ofstream(notTs) << "not a transport stream";
  ASSERT_TRUE(readRoute(notTs));
  EXPECT_TRUE(readRoute(notTs)->empty());
  const std::string text = dir.file("notes.sd");
  std::ofstream(text) << "no pages here";
  const std::optional<Route> none = readRoute(text);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  fixtures::TsFileOptions options;
  options.seconds = 2;
  options.telemetry = false;
  const std::string silent = dir.file("silent.ts");
  ASSERT_EQ(fixtures::writeTsFile(silent, options), std::nullopt);
  const std::optional<Route> quiet = readRoute(silent);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
}

}  // namespace
}  // namespace q58::route
