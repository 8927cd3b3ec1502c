// Routes of recordings: sentences to fixes, lines and gaps, the three kinds of file, and
// the GeoJSON reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "SdRecording.h"
#include "TsFile.h"
#include "player/RecordingIndex.h"
#include "player/UnitCut.h"
#include "route/Route.h"

namespace q58::route {
namespace {

namespace fs = std::filesystem;

// Gives a test a directory of its own. The destructor removes it with whatever the test left in
// it, so tests need no clean-up and can reuse plain names such as drive.TS.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X's in the buffer it is given and returns that same
    // buffer. The pattern therefore has to be a writable string that lives until path_ has taken
    // its copy.
    std::string pattern = (fs::temp_directory_path() / "q58-route-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Table of sentences with the fix each must give, or none. The fields after the position may be
// empty: the third row has no speed and still is a fix, with speed 0.
TEST(Route, SentencesGiveFixesOrNone) {
  struct Case {
    const char* sentence;
    bool fix;
    double latitude = 0, longitude = 0, speed = 0;
    const char* utc = "";
  };
  // Positions are degrees and minutes run together: 4807.0380 is 48 degrees and 7.0380 minutes, 48
  // + 7.0380 / 60 = 48.1173. S and W turn the sign, so 15112.0000,W gives -151.2. Speeds are
  // knots: 22.4 * 1.852 = 41.4848 km/h. Two-digit years belong to the 2000s here, so 311299 is 31
  // December 2099.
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
      // A speed below 0 is none: the position stays.
      {"$GPRMC,163000,A,4807.0380,N,01131.0000,E,-022.4,084.4,010514", true, 48.1173, 11.516667, 0,
       "2014-05-01T16:30:00Z"},
      {"$GPGGA,163000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    const std::optional<RoutePoint> fix = parseFix(c.sentence);
    // Has to be an ASSERT: the lines below dereference the fix, and a row that expects one but
    // gets none must stop here.
    ASSERT_EQ(fix.has_value(), c.fix);
    if (!fix) continue;
    EXPECT_NEAR(fix->latitude, c.latitude, 1e-6);
    EXPECT_NEAR(fix->longitude, c.longitude, 1e-6);
    EXPECT_NEAR(fix->speedKmh, c.speed, 1e-3);
    EXPECT_EQ(isoTime(fix->utc), c.utc);
  }
  // A month that does not exist leaves the time unknown, not the fix.
  const auto noDate = parseFix("$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,011314");
  // 011314 is day 1, month 13, year 14. The result is checked with isnan because NaN does not
  // compare equal to itself.
  ASSERT_TRUE(noDate);
  EXPECT_TRUE(std::isnan(noDate->utc));
}

// Follows six sentences through the builder: the second a adds nothing, the two lost ones together
// make a single break without leaving an empty line, and c opens the second line.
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
  // The second point is b at 1.0, not the repeated a at 0.4. The seconds are those passed to add,
  // not taken from the sentence.
  EXPECT_EQ(route.lines[0][1].seconds, 1.0);
  EXPECT_EQ(route.lines[1][0].seconds, 5.0);
  EXPECT_EQ(route.pointCount(), 3u);
}

TEST(Route, GeoJsonIsALineStringOrAMultiLineStringInLongitudeLatitudeOrder) {
  // Latitude comes first in a RoutePoint, longitude first in the reply, so p becomes [11.25,
  // 48.5]. The values are chosen to show the rounding too: seven decimals for positions, three for
  // times and one for speeds, which turns 41.48 into 41.5.
  RoutePoint p{48.5, 11.25, 0.0, 41.48, 84, 1398961800.0};
  RoutePoint q{48.6, 11.5, 1.5, 20.0, 84, 1398961801.5};
  RoutePoint r{48.7, 11.75, 3.0, 30.0, 84, 1398961803.0};
  const std::string P = "[11.2500000,48.5000000]", Q = "[11.5000000,48.6000000]", R = "[11.7500000,48.7000000]";
  struct Case {
    const char* name;
    std::vector<std::vector<RoutePoint>> lines;
    std::string geometry;  // type and coordinates
    std::string properties;
  };
  const std::string START = R"(,"start":"2014-05-01T16:30:00Z")";
  // Times and speeds are flat lists over the drawn points, in the order of the coordinates, even
  // when the geometry is nested: two lines of two points give four times. A lone point that is
  // left out of the geometry takes its time and speed with it, or the lists would no longer match.
  // Only when no line has two points are the lone ones drawn, as a MultiPoint.
  const Case cases[] = {
      {"one line", {{p, q}}, R"("LineString","coordinates":[)" + P + "," + Q + "]",
       R"("times":[0.000,1.500],"speeds":[41.5,20.0])" + START},
      {"two lines", {{p, q}, {q, r}}, R"("MultiLineString","coordinates":[[)" + P + "," + Q + "],[" + Q + "," + R + "]]",
       R"("times":[0.000,1.500,1.500,3.000],"speeds":[41.5,20.0,20.0,30.0])" + START},
      // A fix lost right after one point: a line of one position is no line.
      {"a lone point between lines", {{p, q}, {r}}, R"("LineString","coordinates":[)" + P + "," + Q + "]",
       R"("times":[0.000,1.500],"speeds":[41.5,20.0])" + START},
      {"only lone points", {{p}, {q}}, R"("MultiPoint","coordinates":[)" + P + "," + Q + "]",
       R"("times":[0.000,1.500],"speeds":[41.5,20.0])" + START},
      {"a single fix", {{p}}, R"("MultiPoint","coordinates":[)" + P + "]", R"("times":[0.000],"speeds":[41.5])" + START},
      {"no fix", {}, R"("LineString","coordinates":[])", R"("times":[],"speeds":[],"start":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route route;
    route.lines = c.lines;
    // Compares the whole text, so the order of the keys, the spacing and the number of decimals
    // are fixed by this test as well.
    EXPECT_EQ(routeGeoJson(route), R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":)" +
                                       c.geometry + R"(},"properties":{)" + c.properties + "}}]}");
  }
}

// Milliseconds that round to a whole second carry into it.
TEST(Route, IsoTimeCarriesRoundedMillisecondsIntoTheSecond) {
  // Rounding has to happen before the time is split into fields. 1398961859.9999 is 16:30:59.9999
  // and rounds to 60.000 s, which must show as 16:31:00; the row before midnight carries through
  // minute and hour into the next day. A fraction that rounds to zero, as .0004 does, is left out
  // of the text.
  const struct {
    double utc;
    const char* iso;
  } cases[] = {
      {1398961800.0, "2014-05-01T16:30:00Z"},
      {1398961800.25, "2014-05-01T16:30:00.250Z"},
      {1398961800.9996, "2014-05-01T16:30:01Z"},
      {1398961859.9999, "2014-05-01T16:31:00Z"},
      {1398988799.9997, "2014-05-02T00:00:00Z"},
      {1398961800.0004, "2014-05-01T16:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(isoTime(c.utc), c.iso);
  }
}

// The sample drives at 48 km/h from 25.0330 N, 121.5654 E, from 2014-05-01 16:30 UTC;
// 30 frames a second.
fixtures::SdRecordingOptions sdOptions(int frames) {
  // Small pictures keep the fixture files small. The length follows from the frame count: 120
  // frames are 4 s.
  fixtures::SdRecordingOptions options;
  options.mainWidth = 176;
  options.mainHeight = 144;
  options.subWidth = 160;
  options.subHeight = 120;
  options.frameCount = frames;
  return options;
}

constexpr double SD_START = 1398961800;  // 2014-05-01T16:30:00Z

// Checks a route read from the sample drive: its number of lines, where it starts, its speed, and
// that its two clocks agree. It returns void because gtest's ASSERT macros need that.
void expectSdRoute(const Route& route, int frames, std::size_t lines) {
  ASSERT_EQ(route.lines.size(), lines);
  // first() may be dereferenced because the callers ask for at least one line, which the ASSERT
  // above has just confirmed.
  const RoutePoint& first = *route.first();
  // A page carries the sentence of the time it was written: the first lies within the
  // first second, a few dozen metres from the start.
  EXPECT_NEAR(first.latitude, 25.0330, 3e-4);
  // 3e-4 degrees of latitude are about 33 m. At 48 km/h the car covers 13.3 m in the first second,
  // so the first point fits well within that.
  EXPECT_NEAR(first.longitude, 121.5654, 3e-4);
  EXPECT_LT(first.seconds, 1.0);
  // Declared outside both loops so that the times are also compared across the break between two
  // lines.
  double previous = 0;
  for (const auto& line : route.lines) {
    for (const RoutePoint& point : line) {
      // The sentence carries one decimal of knots: 25.9 * 1.852 = 47.97 km/h, hence the tolerance
      // of 0.1.
      EXPECT_NEAR(point.speedKmh, 48.0, 0.1);  // 25.9 knots
      EXPECT_GE(point.seconds, previous);
      previous = point.seconds;
      // The page's time and its sentence's time agree within a frame.
      EXPECT_NEAR(point.utc - SD_START, point.seconds, 0.04);
    }
  }
  // The last point lies within the recording's final second: for 120 frames, after 3 s and no
  // later than 4 s.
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
  // The first data unit alone, written as a file, must give the same reply as the full recording,
  // so it has to hold all four seconds of it.
  const auto units = fixtures::dataUnits(recording);
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before readRoute opens it.
  std::ofstream(chunk, std::ios::binary).write(reinterpret_cast<const char*>(units.at(0).data()),
                                               static_cast<std::streamsize>(units[0].size()));
  const std::optional<Route> fromChunk = readRoute(chunk);
  ASSERT_TRUE(fromChunk);
  EXPECT_EQ(routeGeoJson(*fromChunk), routeGeoJson(*fromFile));
}

TEST(Route, ARecordingThatLosesItsFixHasTwoLines) {
  TempDir dir;
  fixtures::SdRecordingOptions options = sdOptions(150);
  // The 150 frames last 5 s and the fix is missing from 2 s to 3 s, so there are points on both
  // sides of the gap.
  options.noFixFromMs = 2000;
  options.noFixToMs = 3000;
  const std::string sd = dir.file("gap.sd");
  fixtures::writeSdFile(sd, fixtures::makeSdRecording(options));
  const std::optional<Route> route = readRoute(sd);
  ASSERT_TRUE(route);
  expectSdRoute(*route, 150, 2);
  // Measured on the receiver's clock: the first line must end before the fix is lost and the
  // second must not begin until it is back.
  EXPECT_LT(route->lines[0].back().utc - SD_START, 2.0);
  EXPECT_GE(route->lines[1].front().utc - SD_START, 3.0);
}

TEST(Route, ATsFileGivesOnePointPerTelemetryRecord) {
  TempDir dir;
  fixtures::TsFileOptions options;
  options.seconds = 6;
  options.firstRecordMs = 500;
  const std::string ts = dir.file("drive.TS");
  // writeTsFile reports success by returning nothing.
  ASSERT_EQ(fixtures::writeTsFile(ts, options), std::nullopt);
  const std::vector<fixtures::TsTelemetryRecord> records = fixtures::tsTelemetryRecords(options);
  const std::optional<Route> route = readRoute(ts);
  ASSERT_TRUE(route);
  ASSERT_EQ(route->lines.size(), 1u);
  // Equal sizes are asserted first because the loop below indexes the line by record.
  ASSERT_EQ(route->lines[0].size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The expected values come from the same parser, so positions and speeds can be compared
    // exactly. What is tested is that each record reaches the route unchanged and in order; the
    // parser has its own table above.
    const RoutePoint expected = *parseFix(records[i].sentence);
    const RoutePoint& point = route->lines[0][i];
    // Ticks run at 90000 a second: 45000 of them are 0.5 s.
    EXPECT_NEAR(point.seconds, records[i].ticks / 90000.0, 1e-9);
    EXPECT_EQ(point.latitude, expected.latitude);
    EXPECT_EQ(point.longitude, expected.longitude);
    EXPECT_EQ(point.speedKmh, expected.speedKmh);
  }
  EXPECT_NEAR(route->first()->latitude, 48.1173, 1e-4);
  EXPECT_EQ(isoTime(route->first()->utc), "2014-05-01T16:30:00.500Z");
}

// Fixes 1 s and about 11 m apart along a street, at the recording's seconds, with the
// receiver's clock as given.
TEST(Route, AClockThatStepsBackOrJumpsStartsANewLine) {
  // The latitude grows by 60 in the fourth decimal of the minutes for each step: 4807.0380,
  // 4807.0440, 4807.0500. That is 0.006 minutes, or 0.0001 degrees, about 11.1 m.
  auto sentence = [](const char* time, int step) {
    char text[96];
    std::snprintf(text, sizeof text, "$GPRMC,%s,A,4807.%04d,N,01131.0000,E,022.4,000.0,010514", time, 380 + 60 * step);
    return std::string(text);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<double, std::string>> fixes;  // recording seconds, sentence
    std::size_t lines;
  };
  // The positions move on evenly in these rows, so a break can only come from a clock. In the
  // second and third rows the sentence's time disagrees with the recording's: one second passes in
  // the recording while the receiver goes from 16:30:01 to 16:29:02 or 17:30:02. In the last row
  // the recording's own seconds fall from 11 to 2.
  const Case cases[] = {
      {"a clock that runs", {{0, sentence("163000", 0)}, {1, sentence("163001", 1)}, {2, sentence("163002", 2)}}, 1},
      {"the fixes' clock steps back a minute",
       {{0, sentence("163000", 0)}, {1, sentence("163001", 1)}, {2, sentence("162902", 2)}, {3, sentence("162903", 3)}},
       2},
      {"the fixes' clock leaps an hour ahead",
       {{0, sentence("163000", 0)}, {1, sentence("163001", 1)}, {2, sentence("173002", 2)}, {3, sentence("173003", 3)}},
       2},
      {"the recording's clock steps back",
       {{10, sentence("163000", 0)}, {11, sentence("163001", 1)}, {2, sentence("163002", 2)}, {3, sentence("163003", 3)}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteBuilder builder;
    for (const auto& [seconds, text] : c.fixes) builder.add(text, seconds);
    const Route route = builder.take();
    EXPECT_EQ(route.lines.size(), c.lines);
    // A clock fault breaks the line but drops no point: all fixes given must come back.
    EXPECT_EQ(route.pointCount(), c.fixes.size());
    // The way was driven all the same: every step counts.
    EXPECT_NEAR(route.distanceMetres, 11.1 * static_cast<double>(c.fixes.size() - 1), 1.0);
  }
}

// Two .TS files joined end to end (cat): the second one's clock starts again. The route
// goes on from the first one's last record, on a new line, its times always rising.
TEST(Route, TwoTsFilesJoinedEndToEndGoOnAfterTheFirst) {
  TempDir dir;
  // The second file's clock lies before the first one's: every time in it, before the
  // joined file's start.
  fixtures::TsFileOptions options, earlier;
  // Both files are 6 s long. Counted from the start of the earlier clock, the file put second
  // covers 0 to 6 s and the one put first 20 to 26 s.
  options.seconds = earlier.seconds = 6;
  options.startPts = earlier.startPts + 20 * 90000;
  const std::string one = dir.file("one.TS"), two = dir.file("two.TS"), joined = dir.file("joined.TS");
  ASSERT_EQ(fixtures::writeTsFile(one, options), std::nullopt);
  ASSERT_EQ(fixtures::writeTsFile(two, earlier), std::nullopt);
  {
    std::ifstream first(one, std::ios::binary), second(two, std::ios::binary);
    std::ofstream(joined, std::ios::binary) << first.rdbuf() << second.rdbuf();
  }
  const std::size_t records = fixtures::tsTelemetryRecords(options).size();
  const std::optional<Route> route = readRoute(joined);
  ASSERT_TRUE(route);
  ASSERT_EQ(route->lines.size(), 2u);
  EXPECT_EQ(route->pointCount(), 2 * records);
  // Starts below zero so that a first point at 0 passes. It is kept across the lines, which makes
  // the strict rise hold over the joint as well.
  double last = -1;
  for (const auto& line : route->lines) {
    for (const RoutePoint& p : line) {
      EXPECT_GT(p.seconds, last);
      last = p.seconds;
    }
  }
  // Two files of 6 s must end before 13 s. The 20 s between their clocks must not show up in the
  // route.
  EXPECT_LT(last, 2 * options.seconds + 1);
  // A .TS file gives one gyro sample for each telemetry record, so the joined file has twice the
  // number of one.
  ASSERT_EQ(route->gyro.size(), 2 * records);
  for (std::size_t i = 1; i < route->gyro.size(); ++i) EXPECT_GT(route->gyro[i].seconds, route->gyro[i - 1].seconds) << i;
}

// Routes laid end to end, as a trip's members: the line goes on where the fixes on either
// side agree, and the step between them counts; a jump or a member not read breaks it.
TEST(Route, JoinedRoutesGoOnWhereTheirFixesAgree) {
  // Builds a member of three fixes whose own seconds run from 0 to 2; joinRoutes moves them to
  // where the member is placed. The shift is in degrees and is multiplied by 60 because the
  // sentence holds minutes: 0.5 adds 30 to 4807.0560, giving 4837.0560, still below 60 minutes.
  auto member = [](int firstStep, double latitudeShift) {
    RouteBuilder builder;
    for (int i = 0; i < 3; ++i) {
      char text[96];
      std::snprintf(text, sizeof text, "$GPRMC,1630%02d,A,%.4f,N,01131.0000,E,022.4,000.0,010514", firstStep + i,
                    4807.0380 + 0.006 * (firstStep + i) + latitudeShift * 60);
      builder.add(text, i);
    }
    Route route = builder.take();
    // The samples reach 3.5 s although the next member is placed at 3 s. Joining has to settle
    // that overlap so that the times still rise strictly, as the loop below checks.
    for (int ms = 0; ms <= 3500; ms += 100) route.gyro.push_back({ms / 1000.0, 0, 0, 1});  // runs 0.5 s over
    return route;
  };
  const Route first = member(0, 0), next = member(3, 0), far = member(3, 0.5);
  struct Case {
    const char* name;
    // Each entry is the second at which a member starts and a pointer to its route, null for one
    // that was not read. The routes pointed to are the locals above, which outlive the table.
    std::vector<PlacedRoute> routes;
    std::size_t lines;
    double metres;  // about 11.1 a step
  };
  // Two members of three fixes have 2 + 2 steps inside them. The step between them is a fifth only
  // when the line goes on: 55.5 m against 44.4 m. Neither a jump nor the way across an unread
  // member is added.
  const Case cases[] = {
      {"a drive that goes on", {{0, &first}, {3, &next}}, 1, 5 * 11.1},
      {"a jump of 55 km", {{0, &first}, {3, &far}}, 2, 4 * 11.1},
      {"a member not read between", {{0, &first}, {3, nullptr}, {6, &next}}, 2, 4 * 11.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route joined = joinRoutes(c.routes);
    EXPECT_EQ(joined.lines.size(), c.lines);
    EXPECT_NEAR(joined.distanceMetres, c.metres, 1.0);
    for (std::size_t i = 1; i < joined.gyro.size(); ++i) {
      ASSERT_GT(joined.gyro[i].seconds, joined.gyro[i - 1].seconds) << i;
    }
    // With false as second argument the gyro samples are left out of the joined route.
    EXPECT_TRUE(joinRoutes(c.routes, false).gyro.empty());
  }
}

// What a file holds decides how its route is read, never its name.
TEST(Route, ItsFileIsReadByWhatItHoldsWhateverItsName) {
  TempDir dir;
  fixtures::TsFileOptions options;
  options.seconds = 3;
  const std::string named = dir.file("drive.TS"), misnamed = dir.file("drive.sd");
  ASSERT_EQ(fixtures::writeTsFile(named, options), std::nullopt);
  fs::copy_file(named, misnamed);
  const fixtures::SdRecording recording = fixtures::makeSdRecording(sdOptions(60));
  const std::string sd = dir.file("drive-raw.sd"), sdNamedTs = dir.file("drive-raw.ts");
  fixtures::writeSdFile(sd, recording);
  fixtures::writeSdFile(sdNamedTs, recording);
  // Covers both directions: transport stream content under a .sd name, and recording content under
  // a .ts name.
  for (const auto& [asNamed, other] : {std::pair{named, misnamed}, std::pair{sd, sdNamedTs}}) {
    SCOPED_TRACE(other);
    const std::optional<Route> expected = readRoute(asNamed), got = readRoute(other);
    ASSERT_TRUE(expected && got);
    // Without this check two empty routes would compare equal and the test would pass without
    // having read a point.
    ASSERT_FALSE(expected->empty());
    EXPECT_EQ(routeGeoJson(*got), routeGeoJson(*expected));
  }
}

TEST(Route, MissingUnreadableAndFixlessFiles) {
  TempDir dir;
  EXPECT_FALSE(readRoute(dir.file("missing.sd")));
  EXPECT_FALSE(readRoute(dir.file("")));  // a folder
  // A device that never ends: it has to be refused for not being a regular file, since reading it
  // to the end would not return.
  EXPECT_FALSE(readRoute("/dev/zero"));
  fs::create_directory(dir.file("folder.TS"));
  EXPECT_FALSE(readRoute(dir.file("folder.TS")));

  // Files without sentences: routes without points.
  const std::string notTs = dir.file("broken.TS");
  std::ofstream(notTs) << "not a transport stream";
  // Here the result must hold a value. No value means the file could not be read; an empty route
  // means it was read and had no fixes.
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

namespace q58::route {
namespace {

// Seconds since 1970 for a UTC date and time, from whole days and the time of day: 1 May 2019,
// 12:00 is 18017 * 86400 + 43200 = 1556712000.
double utcOfIso(int y, int m, int d, int hh, int mm, double ss) {
  return static_cast<double>(telemetry::daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) * 86400 +
         hh * 3600 + mm * 60 + ss;
}

TEST(FixClock, MendsRolloverMidnightAndMissingDates) {
  struct Fix {
    const char* date;
    const char* time;
    const char* mended;  // isoTime of the result; "" for none
  };
  struct Case {
    const char* name;
    // A time the recording is known to lie near, in seconds UTC, or NAN when there is none to
    // compare with.
    double ownTime;
    std::vector<Fix> fixes;
  };
  const double may2019 = utcOfIso(2019, 5, 1, 12, 0, 0);
  // A rollover is 1024 weeks, or 7168 days: 150999 read as 15 September 1999 plus 7168 days is 1
  // May 2019. At midnight the added day must stay until the written date catches up, and then
  // stop: 00:05:02 still dated 010514 and 00:05:03 dated 020514 are both 2 May. A fall from 20:00
  // to 07:00 under one date is not taken for midnight.
  const Case cases[] = {
      {"plain dates stay", NAN, {{"010514", "163000", "2014-05-01T16:30:00Z"}, {"010514", "163001.5", "2014-05-01T16:30:01.500Z"}}},
      {"1024 weeks behind the own time", may2019,
       {{"150999", "120000", "2019-05-01T12:00:00Z"}, {"150999", "120001", "2019-05-01T12:00:01Z"}}},
      {"without an own time a date stays, in century 20", NAN, {{"150999", "120000", "2099-09-15T12:00:00Z"}}},
      {"a date near the own time stays", may2019, {{"300419", "235959", "2019-04-30T23:59:59Z"}}},
      {"midnight without a new date, and the next fixes too", NAN,
       {{"010514", "235958", "2014-05-01T23:59:58Z"},
        {"010514", "000001", "2014-05-02T00:00:01Z"},
        {"010514", "000502", "2014-05-02T00:05:02Z"},
        {"020514", "000503", "2014-05-02T00:05:03Z"},
        {"020514", "000504", "2014-05-02T00:05:04Z"}}},
      {"an earlier time of the same day is no midnight", NAN,
       {{"010514", "200000", "2014-05-01T20:00:00Z"}, {"010514", "070000", "2014-05-01T07:00:00Z"}}},
      {"no date: the day of the fix before", NAN,
       {{"010514", "120000", "2014-05-01T12:00:00Z"}, {"", "120005", "2014-05-01T12:00:05Z"},
        {"xx0514", "120006", "2014-05-01T12:00:06Z"}}},
      {"no date after midnight: the next day", NAN,
       {{"010514", "235959", "2014-05-01T23:59:59Z"}, {"", "000002", "2014-05-02T00:00:02Z"}}},
      {"no date and nothing before", NAN, {{"", "120000", ""}, {"010514", "120001", "2014-05-01T12:00:01Z"}}},
      {"no time", NAN, {{"010514", "", ""}, {"010514", "12:00", ""}}},
      {"31 February", NAN, {{"310214", "120000", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One clock serves a whole case and takes its fixes in order, because a fix may be mended from
    // the one before it. A new case needs a new clock.
    telemetry::FixClock clock(c.ownTime);
    for (const Fix& fix : c.fixes) {
      SCOPED_TRACE(fix.time);
      EXPECT_EQ(isoTime(clock.mend(fix.date, fix.time)), fix.mended);
    }
  }
}

// A drive as the sentences of a fixture, one every 200 ms for seconds, fed to a builder.
Route driveRoute(const fixtures::SdRecordingOptions& options, double seconds, double ownTime = NAN) {
  RouteBuilder builder(ownTime);
  // The end is included: 60 s give 301 sentences, the last at 60000 ms.
  for (int ms = 0; ms <= static_cast<int>(seconds * 1000); ms += 200) {
    builder.add(fixtures::gprmcSentence(options, static_cast<std::uint32_t>(ms)), ms / 1000.0);
  }
  return builder.take();
}

// The way the fixture's car drove in seconds.
double drivenMetres(const fixtures::SdRecordingOptions& options, double seconds) {
  double metres = 0;
  // Adds up steps of 1 ms, each with the speed at its middle, so that changes of speed are
  // averaged fairly. Dividing by 3.6 turns km/h into m/s: 60 s at 48 km/h are 800 m.
  for (double t = 0; t < seconds; t += 0.001) metres += fixtures::speedKmhAt(options, t + 0.0005) / 3.6 * 0.001;
  return metres;
}

TEST(Route, LostFixesBreakTheRouteAndCountForNothing) {
  using Span = fixtures::SdRecordingOptions::Span;
  using Change = fixtures::SdRecordingOptions::SpeedChange;
  struct Case {
    const char* name;
    std::vector<Span> nullIsland, jumps;
    std::vector<Change> speeds;
    std::size_t lines;
    double topSpeed;
  };
  // Spans are in milliseconds and leave out their end: with a sentence every 200 ms, 10000 to
  // 10200 touches just one. Each glitch breaks the line once, so two of them make three lines.
  const Case cases[] = {
      {"clean", {}, {}, {}, 1, 48},
      {"(0, 0) for two seconds", {{10000, 12000}}, {}, {}, 2, 48},
      {"a single (0, 0)", {{10000, 10200}}, {}, {}, 2, 48},
      {"a 55 km jump for a second", {}, {{20000, 21000}}, {}, 2, 48},
      {"two glitches", {{5000, 5400}}, {{30000, 30400}}, {}, 3, 48},
      {"a speed of 450 km/h", {}, {}, {{20000, 1000, 450}, {20200, -1000, 48}}, 2, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::SdRecordingOptions options;
    options.nullIsland = c.nullIsland;
    options.jumps = c.jumps;
    options.speedChanges = c.speeds;
    const Route route = driveRoute(options, 60);
    EXPECT_EQ(route.lines.size(), c.lines);
    for (const auto& line : route.lines) {
      for (const RoutePoint& p : line) {
        // 0.02 degrees are about 2.2 km, more than the 800 m driven, so good fixes fit while (0,
        // 0) and the 55 km jump would fail.
        EXPECT_NEAR(p.latitude, 25.03, 0.02);
        EXPECT_LT(p.speedKmh, 400.0);
      }
    }
    // The way across a gap has to count, from the last good fix to the next one. Two lost seconds
    // at 48 km/h are about 27 m, far beyond the tolerance of 8 m, while the false position itself
    // must add nothing.
    EXPECT_NEAR(route.distanceMetres, drivenMetres(options, 60), 8.0);
    EXPECT_NEAR(route.topSpeedKmh, c.topSpeed, 0.2);
  }
}

TEST(Route, AJumpThatLastsIsTheNewPosition) {
  // The receiver was wrong before, not after: fixes that agree for ten seconds start a
  // line there.
  fixtures::SdRecordingOptions options;
  // Ends 1 ms after the last sentence, at 60000 ms, so the receiver never returns to the old
  // position.
  options.jumps = {{10000, 60001}};
  const Route route = driveRoute(options, 60);
  ASSERT_EQ(route.lines.size(), 2u);
  EXPECT_NEAR(route.lines[1].front().latitude, 25.53, 0.02);
  // The new line begins with the first fix at the new position. The fixes that came before the
  // jump was accepted must be kept and put in, not lost.
  EXPECT_NEAR(route.lines[1].front().seconds, 10.0, 1e-9);
  // Both stretches count, not the jump between them.
  EXPECT_NEAR(route.distanceMetres, 800.0 - 0.2 / 3.6 * 48, 8.0);
}

TEST(Route, TopSpeedIsTheHighestHeldForTwoSeconds) {
  using Change = fixtures::SdRecordingOptions::SpeedChange;
  struct Case {
    const char* name;
    std::vector<Change> speeds;
    double topSpeed;
  };
  // Raised speed counts only when it lasts: the one-second spike leaves the top at 48, the
  // three-second burst lifts it to 120. When slowing to a stop, the steady ten seconds before the
  // braking set it.
  const Case cases[] = {
      {"steady", {}, 48},
      {"a spike of one second", {{10000, 100, 120}, {11000, -100, 48}}, 48},
      {"a burst of three seconds", {{10000, 100, 120}, {13000, -100, 48}}, 120},
      {"slowing to a stop", {{10000, -4, 0}}, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::SdRecordingOptions options;
    options.speedChanges = c.speeds;
    EXPECT_NEAR(driveRoute(options, 30).topSpeedKmh, c.topSpeed, 0.2);
  }
}

TEST(Route, DatesOfAFaultyReceiverAreMended) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*fault)(fixtures::SdRecordingOptions&);
  };
  // Midnight falls at 10 s of the drive. The missing dates from 4 s to 30 s therefore span it, and
  // in the last case dates go missing just after it while those still written are a day behind.
  const Case cases[] = {
      {"week rollover", [](fixtures::SdRecordingOptions& o) { o.weekRollover = true; }},
      {"date stays past midnight", [](fixtures::SdRecordingOptions& o) { o.dateStaysPastMidnight = true; }},
      {"dates missing", [](fixtures::SdRecordingOptions& o) { o.noDate = {{4000, 30000}}; }},
      {"all at once",
       [](fixtures::SdRecordingOptions& o) {
         o.weekRollover = o.dateStaysPastMidnight = true;
         o.noDate = {{12000, 14000}};
         o.nullIsland = {{15000, 16000}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten seconds before midnight, twenty after.
    fixtures::SdRecordingOptions options;
    options.year = 2019, options.month = 4, options.day = 6, options.hour = 23, options.minute = 59, options.second = 50;
    c.fault(options);
    const double start = utcOfIso(2019, 4, 6, 23, 59, 50);
    // The own time is an hour after the start. It only has to be near enough to choose the right
    // 1024 weeks, not exact.
    const Route route = driveRoute(options, 30, start + 3600);
    ASSERT_FALSE(route.empty());
    for (const auto& line : route.lines) {
      for (const RoutePoint& p : line) EXPECT_NEAR(p.utc - start, p.seconds, 1e-6) << isoTime(p.utc);
    }
    // 30 s at 48 km/h are 400 m. The second of (0, 0) in the last case is still paid for by the
    // step across it, about 13 m and more than the tolerance.
    EXPECT_NEAR(route.distanceMetres, 400.0, 5.0);
  }
}

}  // namespace
}  // namespace q58::route

namespace q58::route {
namespace {

TEST(Route, AUnitCutShortEndsWhereTheOlderRecordingBegins) {
  TempDir dir;
  // 60 frames make the newer recording 2 s long; the older one lasts 8 s. Anything past about 2 s
  // in the results would come from the older one.
  fixtures::SdRecordingOptions newerOptions = sdOptions(60);
  fixtures::SdRecordingOptions olderOptions = sdOptions(240);
  struct Case {
    const char* name;
    int year, month, day, hour;
    bool cut;
  };
  // The minute is set to 25 for all rows, so hour 16 is five minutes before the newer recording's
  // 16:30. Hour 17 is after it, and content that follows in time is no sign of a cut.
  const Case cases[] = {
      {"a recording of the month before", 2014, 4, 1, 10, true},
      {"earlier the same day", 2014, 5, 1, 9, true},
      {"five minutes before", 2014, 5, 1, 16, true},
      {"a later one (no older content)", 2014, 5, 1, 17, false},
  };
  const fixtures::SdRecording newer = fixtures::makeSdRecording(newerOptions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    olderOptions.year = c.year, olderOptions.month = c.month, olderOptions.day = c.day, olderOptions.hour = c.hour;
    olderOptions.minute = 25;
    const std::vector<std::uint8_t> unit = fixtures::cutShortUnit(newer, fixtures::makeSdRecording(olderOptions));
    const std::string chunk = dir.file("tmpVideo.sd");
    std::ofstream(chunk, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
    const std::optional<Route> route = readRoute(chunk);
    ASSERT_TRUE(route);
    // The route and the player each look for the cut; they must agree, also when there is none.
    EXPECT_EQ(route->cutOffset, player::findUnitCut(chunk, player::FileKind::Chunk));
    if (!c.cut) {
      EXPECT_FALSE(route->cutOffset);
      continue;
    }
    ASSERT_TRUE(route->cutOffset);
    // The player's index ends there too: the newer recording's frames, none of the older.
    const std::optional<player::RecordingIndex> index = player::buildRecordingIndex(chunk, player::FileKind::Chunk);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->cutOffset, route->cutOffset);
    EXPECT_LE(index->main.size(), newer.main.frames.size());
    // Up to two frames at the end may be lost to the cut, but no more.
    EXPECT_GE(index->main.size(), newer.main.frames.size() - 2);
    // The cut lies at or after the end of the newer recording's pages and less than four pages
    // beyond it.
    EXPECT_GE(*route->cutOffset, static_cast<std::int64_t>(newer.pages.size()));
    EXPECT_LT(*route->cutOffset, static_cast<std::int64_t>(newer.pages.size() + 4 * fixtures::SD_PAGE_SIZE));
    ASSERT_EQ(route->lines.size(), 1u);
    EXPECT_NEAR(route->lines[0].back().utc - SD_START, 2.0, 0.2);
    // 2.1 s at 48 km/h are 28 m. The jump to the older recording's positions would add to this if
    // it were counted.
    EXPECT_LT(route->distanceMetres, 2.1 * 48 / 3.6);
    ASSERT_FALSE(route->gyro.empty());
    EXPECT_LT(route->gyro.back().seconds, 2.1);
  }
}

TEST(Route, TheSamePassYieldsGyroSamplesOnTheRecordingsClock) {
  TempDir dir;
  fixtures::SdRecordingOptions options = sdOptions(150);
  options.roadNoiseG = 0.1;
  options.shocks = {{2300, 1.5, 100}};
  const std::string sd = dir.file("shock.sd");
  fixtures::writeSdFile(sd, fixtures::makeSdRecording(options));
  const std::optional<Route> route = readRoute(sd);
  ASSERT_TRUE(route);
  ASSERT_GT(route->gyro.size(), 150u);  // up to 50 a page
  double previous = 0, strongest = 0, at = -1;
  for (const GyroSample& s : route->gyro) {
    EXPECT_GE(s.seconds, previous);
    previous = s.seconds;
    // At rest the sample is (0, 0, 1), so 1 is taken from z before the length is formed. What
    // remains is the shock plus the road noise of 0.1, which the tolerance of 0.2 allows for.
    const double change = std::hypot(s.x, s.y, s.z - 1.0);
    if (change > strongest) strongest = change, at = s.seconds;
  }
  EXPECT_LT(previous, 5.0);
  EXPECT_NEAR(at, 2.3, 0.1);
  EXPECT_NEAR(strongest, 1.5, 0.2);
}

TEST(Route, ARolledOverReceiverGetsTheFilesTime) {
  TempDir dir;
  fixtures::SdRecordingOptions options = sdOptions(60);
  // 20 April 2019 less 7168 days is 4 September 1999, which the receiver writes as 040999.
  // Unmended, the year is read as 2099.
  options.year = 2019, options.month = 4, options.day = 20;
  options.weekRollover = true;
  const std::string sd = dir.file("rollover.sd");
  fixtures::writeSdFile(sd, fixtures::makeSdRecording(options));
  const double start = static_cast<double>(telemetry::daysFromCivil(2019, 4, 20)) * 86400 + 16 * 3600 + 30 * 60;
  // Copied today, the file no longer tells: the dates stay as written.
  EXPECT_EQ(isoTime(readRoute(sd)->first()->utc).substr(0, 10), "2099-09-04");
  // Sets the file's modification time to two minutes after the start, as if the recording had just
  // been finished. from_sys converts because the file clock may count from another epoch.
  fs::last_write_time(sd, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                              std::chrono::seconds(static_cast<std::int64_t>(start) + 120))));
  EXPECT_EQ(isoTime(readRoute(sd)->first()->utc).substr(0, 19), "2019-04-20T16:30:00");
  // A time passed by the caller may be a day off and still gives the right date.
  EXPECT_EQ(isoTime(readRoute(sd, {}, start + 86400)->first()->utc).substr(0, 19), "2019-04-20T16:30:00");
}

}  // namespace
}  // namespace q58::route
