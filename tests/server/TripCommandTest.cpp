// The trip commands: the trip holding a path, trip starts, trip time in the position and
// in seeks, and the trip's route, over a folder of .sd files in two groups.
#include <gtest/gtest.h>

#include <chrono>

#include "SdRecording.h"
#include "ServerTestSupport.h"

using namespace q58;
using namespace q58::server;
using namespace q58::server::testing;
using namespace std::chrono_literals;

namespace {

// Runs against a folder of four recordings of which the first three form one trip and the fourth
// opens another, because an entry shown as "+ start" begins a trip and "next" continues it. The
// constructor writes the files, fills the lists and waits for the first trip to be read, so each
// test can ask for exact times at once.
struct TripCommands : ServerFixture {
  std::shared_ptr<trip::Trips> trips = std::make_shared<trip::Trips>(trip::Trips::Config{lists, {}, nullptr, {}});
  std::vector<std::string> paths;

  TripCommands() {
    auto withTrips = std::make_shared<ConnectionServices>(*services);
    withTrips->trips = trips;
    // The changed copy has to be in services before newConnection runs, so that the tests'
    // requests reach a connection that knows the trips.
    services = withTrips;
    connection = newConnection();
    // Members of 1, 2 and 1.5 seconds, then a trip of its own.
    const int frames[] = {30, 60, 45, 30};
    for (int k = 0; k < 4; ++k) {
      fixtures::SdRecordingOptions o;
      o.mainWidth = 176;
      o.mainHeight = 144;
      o.subWidth = 160;
      o.subHeight = 120;
      o.frameCount = frames[k];
      o.gop = 15;
      o.second = 10 * k;
      paths.push_back((root / ("drive " + std::to_string(k) + ".sd")).string());
      fixtures::writeSdFile(paths.back(), fixtures::makeSdRecording(o));
      lists.discovery.display.push_back(k == 0 || k == 3 ? "+ start" : "next");
      lists.discovery.path.push_back(paths.back());
      // Deliberately far from the real lengths: the tests expect 1, 2 and 1.5 seconds, which can
      // only come from reading the files.
      lists.discovery.duration.push_back("32");
    }
    auto first = trips->tripHolding(paths[0]);
    // Without this wait the durations could still be estimates when a test compares them. The
    // check of first comes before it is dereferenced, and EXPECT is used because ASSERT cannot
    // return from a constructor.
    EXPECT_TRUE(first && trips->waitUntilRead(*first, 60s));
  }

  std::string body(const std::string& target) {
    const auto reply = get(target);
    // The placeholder equals no expected body, so a missing reply fails the comparison instead of
    // dereferencing null.
    return asData(reply) ? asData(reply)->body : "<no data reply>";
  }
  static std::string escaped(const std::string& path) {
    std::string out;
    // Only spaces are replaced, which file names such as "drive 1.sd" need; other characters pass
    // unchanged.
    for (char c : path) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }
};

TEST_F(TripCommands, TripHoldingAPathAnswersItsMembersOr404) {
  const auto reply = get("/trip.html?path=" + escaped(paths[1]));
  ASSERT_TRUE(asData(reply));
  EXPECT_EQ(asData(reply)->contentType, "application/json");
  // Each offset is the sum of the durations before it: 0, then 1, then 1 + 2 = 3, and 3 + 1.5
  // gives the total of 4.5.
  EXPECT_EQ(asData(reply)->body,
            R"({"start":"2014-05-01T16:30:00Z","duration":4.500,"members":[)"
            R"({"path":")" + paths[0] + R"(","offset":0.000,"duration":1.000,"estimated":false},)"
            R"({"path":")" + paths[1] + R"(","offset":1.000,"duration":2.000,"estimated":false},)"
            R"({"path":")" + paths[2] + R"(","offset":3.000,"duration":1.500,"estimated":false}]})");
  EXPECT_FALSE(get("/trip.html?path=" + escaped((root / "none.sd").string())));
  EXPECT_FALSE(get("/trip.html"));
}

TEST_F(TripCommands, StartPlaysTheTripFromThatMemberAndSeeksMapToTheirMember) {
  get("/start_sd_player.html?filepath=" + escaped(paths[1]));
  ASSERT_FALSE(player.calls().empty());
  // Members count from 0, so playback begins at the second of the three files.
  EXPECT_EQ(player.calls().back(), "trip 1 of 3");

  // Trip time 2.75 lies 1.75 into member 1, which begins at 1. A time on a boundary belongs to the
  // later member, and one past the end stops at the last member's end, 1.5. A null call means that
  // the player must not be touched.
  const struct {
    const char* time;
    const char* reply;
    const char* call;
  } seeks[] = {
      {"0", "true", "seek member 0 at 0.000"},   {"0.5", "true", "seek member 0 at 0.500"},
      {"1", "true", "seek member 1 at 0.000"},   {"2.75", "true", "seek member 1 at 1.750"},
      {"3.25", "true", "seek member 2 at 0.250"}, {"99", "true", "seek member 2 at 1.500"},
      {"-1", "false", nullptr},                  {"nan", "false", nullptr},
      {"", "false", nullptr},                    {"1x", "false", nullptr},
  };
  for (const auto& s : seeks) {
    SCOPED_TRACE(s.time);
    const std::size_t before = player.calls().size();
    EXPECT_EQ(body(std::string("/seek_sd_player.html?trip=") + s.time), s.reply);
    if (s.call) {
      ASSERT_EQ(player.calls().size(), before + 1);
      EXPECT_EQ(player.calls().back(), s.call);
    } else {
      EXPECT_EQ(player.calls().size(), before);
    }
  }

  // The position adds trip time: the member's offset and the position in it.
  player.now = {0.25, 1.5, true, 2};
  EXPECT_EQ(body("/position_sd_player.html"),
            R"({"position":0.250,"duration":1.500,"playing":true,"trip":{"position":3.250,"duration":4.500,"member":2}})");

  // A recording in no list plays alone, without a trip.
  get("/start_sd_player.html?filepath=" + escaped((root / "alone.sd").string()));
  EXPECT_EQ(player.calls().back(), "init " + (root / "alone.sd").string());
  // The player still reports member 2 here, so the trip part must depend on what was started, not
  // on the player's report.
  EXPECT_EQ(body("/position_sd_player.html"), R"({"position":0.250,"duration":1.500,"playing":true})");
  EXPECT_EQ(body("/seek_sd_player.html?trip=1"), "false");
}

TEST_F(TripCommands, RouteOfATripCoversEveryMemberInTripTime) {
  const auto reply = get("/route.html?trip=" + escaped(paths[2]));
  ASSERT_TRUE(asData(reply));
  EXPECT_EQ(asData(reply)->contentType, "application/geo+json");
  const std::string& route = asData(reply)->body;
  EXPECT_NE(route.find(R"("complete":true)"), std::string::npos) << route;
  EXPECT_NE(route.find(R"("total":3)"), std::string::npos);
  // The last member's points lie past 3 seconds of trip time.
  const std::size_t times = route.find(R"("times":[)");
  ASSERT_NE(times, std::string::npos);
  // Cutting out the times alone keeps a ",3." in other parts of the route from satisfying the
  // check.
  const std::string list = route.substr(times, route.find(']', times) - times);
  EXPECT_NE(list.find(",3."), std::string::npos) << list;
  EXPECT_FALSE(get("/route.html?trip=" + escaped((root / "none.sd").string())));
}

}  // namespace
