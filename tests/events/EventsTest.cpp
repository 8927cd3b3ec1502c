// Events of a drive: shocks from the gyro samples, hard braking and acceleration from the
// speeds of kept fixes, and nothing where nothing happened.
#include <gtest/gtest.h>

#include <filesystem>

#include "SdRecording.h"
#include "events/Events.h"

namespace q58::events {
namespace {

namespace fs = std::filesystem;
using Options = fixtures::SdRecordingOptions;

// The route of a fixture drive as the route pass yields it, without encoding pictures:
// a sentence every 200 ms and gyro samples every 10 ms.
route::Route drive(const Options& options, double seconds) {
  // The builder turns each GPRMC sentence and its time into fixes. A 20 s drive gets 101
  // sentences, because the loop includes the final millisecond.
  route::RouteBuilder builder;
  for (int ms = 0; ms <= static_cast<int>(seconds * 1000); ms += 200) {
    builder.add(fixtures::gprmcSentence(options, static_cast<std::uint32_t>(ms)), ms / 1000.0);
  }
  route::Route route = builder.take();
  // Gyro samples are added only when the options ask for noise or shocks. With negative noise and
  // no shocks the list stays empty, so such a drive can yield only events that come from speeds.
  if (options.roadNoiseG >= 0 || !options.shocks.empty()) {
    for (int ms = 0; ms <= static_cast<int>(seconds * 1000); ms += 10) {
      // The stored values are whole 1/200 g.
      auto stored = [](double g) { return static_cast<float>(std::lround(g * 200.0) / 200.0); };
      const std::array<double, 3> g = fixtures::accelerationAt(options, ms / 1000.0);
      // Rounding to the stored step matters for values near a threshold: 0.333 g times 200 is
      // 66.6, which rounds to 67 and is kept as 0.335 g.
      route.gyro.push_back({ms / 1000.0, stored(g[0]), stored(g[1]), stored(g[2])});
    }
  }
  return route;
}

// What a case expects of one event. The peak is signed: positive g for a shock, negative m/s2 for
// braking, positive m/s2 for acceleration.
struct Expected {
  Kind kind;
  double seconds;
  double peak;
};

// Each case starts from fresh default options, lets its setUp change them, and runs the whole
// detection over a 20 s drive with default thresholds.
TEST(Events, FoundWhereSomethingHappenedAndNowhereElse) {
  struct Case {
    const char* name;
    void (*setUp)(Options&);
    // Peaks within 0.15; times within 0.1 s (shocks, at the peak) or 0.6 s (braking and
    // acceleration, half a second after they begin).
    std::vector<Expected> events;
  };
  // The cases bracket the default thresholds from both sides: 0.4 g is ignored and 0.8 g counts,
  // braking at 3.0 is ignored and 4.0 counts, acceleration at 2.5 is ignored and 3.5 counts.
  // Changing a default beyond these pairs breaks a case here. Shocks and speed changes begin with
  // their time in milliseconds, so 12340 is expected at 12.34 s.
  const Case cases[] = {
      {"road noise of 0.3 g", [](Options& o) { o.roadNoiseG = 0.3; }, {}},
      {"a bump of 0.4 g", [](Options& o) { o.roadNoiseG = 0.05, o.shocks = {{10000, 0.4, 100}}; }, {}},
      {"one shock", [](Options& o) { o.roadNoiseG = 0.3, o.shocks = {{12340, 1.2, 100}}; }, {{Kind::Shock, 12.34, 1.2}}},
      {"two shocks far apart",
       [](Options& o) { o.roadNoiseG = 0.1, o.shocks = {{5000, 0.8, 100}, {15000, 1.6, 60}}; },
       {{Kind::Shock, 5.0, 0.8}, {Kind::Shock, 15.0, 1.6}}},
      {"shocks 2 s apart merge, keeping the strongest",
       [](Options& o) { o.roadNoiseG = 0.1, o.shocks = {{8000, 0.7, 100}, {10000, 1.4, 100}, {12000, 0.9, 100}}; },
       {{Kind::Shock, 10.0, 1.4}}},
      {"braking at 3.0 m/s2", [](Options& o) { o.speedKmh = 80, o.speedChanges = {{6000, -3.0, 0}}; }, {}},
      {"braking at 4.0 m/s2", [](Options& o) { o.speedKmh = 80, o.speedChanges = {{6000, -4.0, 0}}; },
       {{Kind::Braking, 6.5, -4.0}}},
      {"a stop from 48 km/h at 4.0 m/s2", [](Options& o) { o.speedChanges = {{6000, -4.0, 0}}; },
       {{Kind::Braking, 6.5, -4.0}}},
      {"acceleration at 2.5 m/s2", [](Options& o) { o.speedKmh = 0, o.speedChanges = {{4000, 2.5, 100}}; }, {}},
      {"acceleration at 3.5 m/s2", [](Options& o) { o.speedKmh = 0, o.speedChanges = {{4000, 3.5, 100}}; },
       {{Kind::Acceleration, 4.5, 3.5}}},
      {"the fix lost for 4 s", [](Options& o) { o.noFixFromMs = 8000, o.noFixToMs = 12000; }, {}},
      {"the fix lost for 1 s", [](Options& o) { o.noFixFromMs = 8000, o.noFixToMs = 9000; }, {}},
      {"a jump and (0, 0)", [](Options& o) { o.jumps = {{6000, 7000}}, o.nullIsland = {{12000, 12600}}; }, {}},
      {"a shock and a hard stop",
       [](Options& o) { o.roadNoiseG = 0.2, o.shocks = {{3000, 1.0, 100}}, o.speedChanges = {{10000, -5.0, 0}}; },
       {{Kind::Shock, 3.0, 1.0}, {Kind::Braking, 10.5, -5.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    c.setUp(options);
    const Detection found = detectEvents(drive(options, 20), Thresholds{});
    // This has to be an ASSERT: the loop below indexes the found events by the expected count and
    // would read past the end of a shorter list. A failure also ends the test before the remaining
    // cases.
    ASSERT_EQ(found.events.size(), c.events.size()) << eventsJson(found.events);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const Event& event = found.events[i];
      EXPECT_EQ(event.kind, c.events[i].kind);
      // Braking that begins at 6.0 s is expected at 6.5 s and passes anywhere from 5.9 s to 7.1 s.
      EXPECT_NEAR(event.seconds, c.events[i].seconds, event.kind == Kind::Shock ? 0.1 : 0.6);
      EXPECT_NEAR(event.peak, c.events[i].peak, 0.15);
      // The position is optional, so it must be present before the next line reads it. Its second
      // member is the latitude, as longitude comes first.
      ASSERT_TRUE(event.position);
      EXPECT_NEAR(event.position->second, 25.033, 0.01);
    }
  }
}

TEST(Events, ThresholdsChooseWhatCounts) {
  Options options;
  options.roadNoiseG = 0.1;
  options.shocks = {{5000, 0.8, 100}};
  options.speedChanges = {{10000, -4.0, 0}};
  // One drive serves every case, so a different result can only come from the thresholds.
  const route::Route route = drive(options, 20);
  struct Case {
    const char* name;
    Thresholds thresholds;
    std::vector<Kind> kinds;
  };
  // Each of these departs from the defaults in a single field, which ties a changed result to that
  // field.
  Thresholds shockOff, high, low, brakingOff, brakingHarder;
  shockOff.shockOn = false;
  high.shockG = 5;  // clamped to 2 g
  low.shockG = 0.01;  // clamped to 0.1 g: the noise stays below, the shock does not
  brakingOff.brakingOn = false;
  // The braking threshold is a positive size, though braking peaks are negative: the stop at -4.0
  // m/s2 falls short of 4.5 and drops out.
  brakingHarder.brakingMps2 = 4.5;
  // Kinds are listed in time order, the shock at 5 s before the braking at 10 s.
  const Case cases[] = {
      {"defaults", {}, {Kind::Shock, Kind::Braking}},
      {"shocks off", shockOff, {Kind::Braking}},
      {"shock threshold above 2 g", high, {Kind::Braking}},
      {"braking off", brakingOff, {Kind::Shock}},
      {"braking threshold 4.5", brakingHarder, {Kind::Shock}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Detection found = detectEvents(route, c.thresholds);
    std::vector<Kind> kinds;
    for (const Event& e : found.events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds) << eventsJson(found.events);
  }
  // The G-force line: one value per 0.1 s, the shock standing out.
  const Detection found = detectEvents(route, {});
  // 20 s in cells of 0.1 s make 200, with two cells of leeway for the ends. Stopping here on
  // failure also keeps an empty line from reaching the dereference of peak below.
  ASSERT_NEAR(found.gForce.size(), 200u, 2);
  // The pairs hold time first and g second. Without this comparator they would be ordered by time
  // and the last cell would win.
  const auto peak = std::max_element(found.gForce.begin(), found.gForce.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_NEAR(peak->first, 5.0, 0.1);
  EXPECT_NEAR(peak->second, 0.8, 0.1);
}

TEST(Events, SignalsKeptWithTheRouteGiveTheSameEventsForAnyThresholds) {
  Options options;
  options.roadNoiseG = 0.2;
  options.shocks = {{4000, 0.35, 100}, {9000, 0.9, 100}};
  options.speedChanges = {{12000, -3.8, 0}};
  // The 0.35 g shock and the 3.8 m/s2 stop lie between values of the grids below, so the event
  // lists really differ from one combination to another.
  const route::Route route = drive(options, 20);
  // Signals are computed once, without thresholds, and then searched repeatedly. This is what lets
  // a change of thresholds skip reading the route again.
  const Signals signals = signalsOf(route);
  for (const double g : {0.1, 0.3, 0.5, 1.0, 2.0}) {
    for (const double braking : {3.0, 3.5, 4.0}) {
      SCOPED_TRACE(std::to_string(g) + " g, " + std::to_string(braking) + " m/s2");
      Thresholds t;
      t.shockG = g;
      t.brakingMps2 = braking;
      // Comparing the JSON covers kind, time, peak and position at once, to the decimals the JSON
      // keeps.
      EXPECT_EQ(eventsJson(findEvents(signals, t)), eventsJson(detectEvents(route, t).events));
    }
  }
  // Settings pair a switch with a threshold. At 0.3 g both shocks count, being 5 s apart and so
  // not merged, while the switched-off braking hides the stop that 3.5 m/s2 would have caught.
  platform::Settings settings;
  settings.shock = {true, 0.3};
  settings.braking = {false, 3.5};
  const std::vector<Event> chosen = findEvents(signals, thresholdsFrom(settings));
  ASSERT_EQ(chosen.size(), 2u) << eventsJson(chosen);
  EXPECT_NEAR(chosen[0].seconds, 4.0, 0.1);
  EXPECT_NEAR(chosen[1].seconds, 9.0, 0.1);
}

// Times that step back or leap (a damaged file, clocks joined end to end) are no time to
// size anything by: each run of samples and of fixes is read alone.
TEST(Events, TimesThatStepBackOrLeapEndARunWithoutEndingTheReading) {
  // The only shock comes before the times are disturbed at 10 s, and the speed never changes on
  // purpose. A second event would therefore come from the break in the times.
  Options options;
  options.roadNoiseG = 0.1;
  options.shocks = {{5000, 1.0, 100}};
  struct Case {
    const char* name;
    double shift;  // added to every time from 10 s on
  };
  // A step back of 9 s makes the times from 10 s run again from 1 s, overlapping the first part. A
  // leap of 1e15 s, if cells of 0.1 s spanned it, would ask for 1e16 of them.
  const Case cases[] = {{"a step back of 9 s", -9},  {"a step back of a day", -86400},
                        {"a leap of a year", 3.2e7}, {"a leap of 1e15 s", 1e15},
                        {"NaN times", NAN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route::Route route = drive(options, 20);
    // Fixes and gyro samples are shifted from the same moment, so both kinds of run are broken at
    // 10 s.
    for (auto& line : route.lines)
      for (route::RoutePoint& p : line)
        if (p.seconds >= 10) p.seconds += c.shift;
    for (route::GyroSample& s : route.gyro)
      if (s.seconds >= 10) s.seconds += c.shift;
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own,
    // and the result is needed afterwards.
    Signals signals;
    ASSERT_NO_THROW(signals = signalsOf(route));
    // The 20 s hold at most a cell per 0.1 s, whatever the times say.
    EXPECT_LE(signals.gForce.size(), 210u);
    const std::vector<Event> found = findEvents(signals, {});
    ASSERT_EQ(found.size(), 1u) << eventsJson(found);
    EXPECT_NEAR(found[0].seconds, 5.0, 0.1);
  }
}

TEST(Events, ATripsEventsAreInTripTime) {
  const std::vector<Event> first = {{3, Kind::Shock, 1, std::nullopt}, {50, Kind::Braking, -4, std::nullopt}};
  const std::vector<Event> second = {{1, Kind::Acceleration, 3.2, std::nullopt}};
  // Each recording is paired with the second at which it starts in the trip, which is added to its
  // events' times: 60 + 1 gives 61. A recording without events adds nothing.
  const std::vector<Event> trip = inTripTime({{0, first}, {60, second}, {120, {}}});
  ASSERT_EQ(trip.size(), 3u);
  EXPECT_EQ(trip[0].seconds, 3);
  EXPECT_EQ(trip[1].seconds, 50);
  EXPECT_EQ(trip[2].seconds, 61);
  EXPECT_EQ(trip[2].kind, Kind::Acceleration);
}

TEST(Events, JsonInTheCommandsForm) {
  const std::vector<Event> events = {{12.345, Kind::Shock, 1.234, std::make_pair(121.5654, 25.033)},
                                     {30, Kind::Braking, -4.01, std::nullopt},
                                     {31.5, Kind::Acceleration, 3.2, std::nullopt}};
  // Times and peaks are written with two decimals, so 12.345 becomes 12.35 and 1.234 becomes 1.23.
  // Coordinates get seven, longitude first, and a missing position is written as null.
  EXPECT_EQ(eventsJson(events),
            R"([{"time":12.35,"kind":"shock","peak":1.23,"unit":"g","position":[121.5654000,25.0330000]},)"
            R"({"time":30.00,"kind":"braking","peak":-4.01,"unit":"m/s2","position":null},)"
            R"({"time":31.50,"kind":"acceleration","peak":3.20,"unit":"m/s2","position":null}])");
  EXPECT_EQ(eventsJson({}), "[]");
}

// The whole way: pages with a shock and a hard stop, read once.
TEST(Events, ARecordingWithAShockAndAHardStopShowsExactlyThose) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("q58-events-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Options options;
  // Pictures are really encoded here, unlike in drive(), so they are kept small.
  options.mainWidth = 176, options.mainHeight = 144, options.subWidth = 160, options.subHeight = 120;
  options.frameCount = 300;
  options.roadNoiseG = 0.25;
  options.shocks = {{2500, 1.0, 100}};
  options.speedChanges = {{5000, -5.0, 0}};
  const std::string path = (dir / "drive.sd").string();
  fixtures::writeSdFile(path, fixtures::makeSdRecording(options));
  const std::optional<route::Route> route = route::readRoute(path);
  // The folder goes before the first assertion, since a failed ASSERT returns at once and would
  // leave it behind. The route is already in memory by then.
  fs::remove_all(dir);
  ASSERT_TRUE(route);
  const Detection found = detectEvents(*route, {});
  ASSERT_EQ(found.events.size(), 2u) << eventsJson(found.events);
  EXPECT_EQ(found.events[0].kind, Kind::Shock);
  EXPECT_NEAR(found.events[0].seconds, 2.5, 0.1);
  EXPECT_NEAR(found.events[0].peak, 1.0, 0.2);
  EXPECT_EQ(found.events[1].kind, Kind::Braking);
  // Braking begins at 5.0 s and is reported about half a second later.
  EXPECT_NEAR(found.events[1].seconds, 5.5, 0.6);
}

}  // namespace
}  // namespace q58::events
