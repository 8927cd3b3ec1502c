// The commands after the original table over real HTTP: the real command server
// (q58-test-server) plays generated recordings, reports their timeline, seeks to key
// frames, and answers routes as GeoJSON.
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2e.h"
#include "SdRecording.h"
#include "TsFile.h"

namespace q58::e2e {
namespace {

// A field of the position reply: {"position": S, "duration": D, "playing": true|false}.
double numberOf(const std::string& json, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"" + name + "\":(-?[0-9.]+)"))) return NAN;
  return std::stod(match[1]);
}

// The numbers of a JSON array property ("times", "speeds").
std::vector<double> arrayOf(const std::string& json, const std::string& name) {
  std::vector<double> out;
  const auto at = json.find("\"" + name + "\":[");
  if (at == std::string::npos) return out;
  const auto end = json.find(']', at);
  std::string list = json.substr(at + name.size() + 4, end - at - name.size() - 4);
  for (std::size_t from = 0; from < list.size();) {
    std::size_t comma = list.find(',', from);
    out.push_back(std::stod(list.substr(from, comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

class TimelineRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = freshFolder("q58-e2e-timeline");
    fs::create_directories(folder_ / "documents");
    fs::create_directories(folder_ / "tmp");
    server_.start(folder_ / "documents", folder_ / "tmp", folder_ / "server.log");
  }

  void TearDown() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    server_.stop("timeline-" + name);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  HttpReply get(const std::string& target) { return server_.get(target); }

  // A raw recording of small pictures with a key frame every second.
  fs::path recording(const std::string& name, int frames, int fps, int noFixFrom = -1, int noFixTo = -1) {
    fixtures::SdRecordingOptions options;
    options.mainWidth = 320;
    options.mainHeight = 240;
    options.subWidth = 160;
    options.subHeight = 120;
    options.frameCount = frames;
    options.frameRate = fps;
    options.gop = fps;
    options.noFixFromMs = noFixFrom;
    options.noFixToMs = noFixTo;
    fs::path path = folder_ / name;
    fixtures::writeSdFile(path.string(), fixtures::makeSdRecording(options));
    return path;
  }

  void start(const fs::path& path) { get("/start_sd_player.html?filepath=" + urlEncode(path.string())); }
  std::string position() { return get("/position_sd_player.html").body; }
  double positionNow() { return numberOf(position(), "position"); }
  // Waits until the position reply satisfies wanted; the last reply.
  std::string positionUntil(const std::function<bool(double position, double duration)>& wanted) {
    std::string reply;
    waitFor(
        [&] {
          reply = position();
          return wanted(numberOf(reply, "position"), numberOf(reply, "duration"));
        },
        20s, 50ms);
    return reply;
  }

  fs::path folder_;
  TestServer server_;
};

TEST_F(TimelineRoute, DurationsOfRecordingsOfKnownLength) {
  struct Case {
    const char* name;
    int frames, fps;
    double duration;
  };
  for (const Case& c : {Case{"ten-seconds.sd", 100, 10, 10.0}, Case{"one-and-a-half.sd", 45, 30, 1.5},
                        Case{"four-seconds.sd", 100, 25, 4.0}}) {
    SCOPED_TRACE(c.name);
    start(recording(c.name, c.frames, c.fps));
    std::string reply = positionUntil([&](double, double duration) { return duration == c.duration; });
    EXPECT_DOUBLE_EQ(numberOf(reply, "duration"), c.duration) << reply;
  }
}

TEST_F(TimelineRoute, ThePositionAdvancesAndSeeksLandOnTheKeyFrameAtOrBeforeTheTarget) {
  EXPECT_EQ(get("/seek_sd_player.html?set=2").body, "false") << "nothing plays";
  start(recording("drive.sd", 100, 10));
  std::string playing = positionUntil([](double position, double) { return position >= 1.0; });
  EXPECT_GE(numberOf(playing, "position"), 1.0) << playing;
  EXPECT_NE(playing.find("\"playing\":true"), std::string::npos) << playing;

  // Paused, the position stays on the key frame a seek lands on.
  get("/pause_sd_player.html");
  struct Case {
    const char* target;
    double key;
  };
  for (const Case& c : {Case{"6.5", 6.0}, Case{"2.3", 2.0}, Case{"0.95", 0.0}, Case{"9.99", 9.0}, Case{"7", 7.0}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(std::string("/seek_sd_player.html?set=") + c.target).body, "true");
    std::string reply = positionUntil([&](double position, double) { return position == c.key; });
    EXPECT_DOUBLE_EQ(numberOf(reply, "position"), c.key) << reply;
    EXPECT_NE(reply.find("\"playing\":false"), std::string::npos) << reply;
  }

  // Playing, it goes on from the key frame.
  get("/play_sd_player.html");
  EXPECT_EQ(get("/seek_sd_player.html?set=3.4").body, "true");
  std::string after = positionUntil([](double position, double) { return position >= 3.0 && position < 5.0; });
  EXPECT_GE(numberOf(after, "position"), 3.0) << after;
  EXPECT_LT(numberOf(after, "position"), 5.0) << after;
  positionUntil([](double position, double) { return position >= 4.0; });
  EXPECT_GE(positionNow(), 4.0);
  EXPECT_EQ(get("/seek_sd_player.html?set=-1").body, "false");
  EXPECT_EQ(get("/seek_sd_player.html").body, "false");
}

TEST_F(TimelineRoute, RoutesOfRecordingsAndTsFilesAsGeoJson) {
  // The raw sample drives at 48 km/h from 25.0330 N, 121.5654 E: longitude first.
  HttpReply sd = get("/route.html?path=" + urlEncode(recording("route one.sd", 60, 10).string()));
  ASSERT_EQ(sd.status, 200);
  EXPECT_EQ(
      sd.body.rfind(
          R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"LineString","coordinates":[[121.565)",
          0),
      0u)
      << sd.body;
  // Small pictures: a page holds about a second of frames and carries the sentence of the
  // time it was written.
  EXPECT_NE(sd.body.find(R"("start":"2014-05-01T16:30:0)"), std::string::npos) << sd.body;
  const std::vector<double> times = arrayOf(sd.body, "times");
  const std::vector<double> speeds = arrayOf(sd.body, "speeds");
  ASSERT_GE(times.size(), 4u) << sd.body;
  EXPECT_EQ(speeds.size(), times.size());
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_LE(times.front(), 1.5);
  EXPECT_LE(times.back(), 6.0);
  for (double speed : speeds) EXPECT_NEAR(speed, 48.0, 0.1);

  // The .TS sample's records start in Munich, one a second from half a second on.
  fixtures::TsFileOptions options;
  options.seconds = 5;
  options.firstRecordMs = 500;
  fs::path ts = folder_ / "drive.TS";
  ASSERT_EQ(fixtures::writeTsFile(ts.string(), options), std::nullopt);
  HttpReply fromTs = get("/route.html?path=" + urlEncode(ts.string()));
  ASSERT_EQ(fromTs.status, 200);
  EXPECT_NE(fromTs.body.find(R"("coordinates":[[11.5166)"), std::string::npos) << fromTs.body;
  EXPECT_NE(fromTs.body.find(R"(,48.1173)"), std::string::npos) << fromTs.body;
  EXPECT_EQ(arrayOf(fromTs.body, "times"), (std::vector<double>{0.5, 1.5, 2.5, 3.5, 4.5})) << fromTs.body;
  EXPECT_NE(fromTs.body.find(R"("start":"2014-05-01T16:30:00.500Z")"), std::string::npos) << fromTs.body;

  // Fixes lost from 3 s to 4 s: two lines of two positions and more (a lone position
  // before a loss is no line).
  HttpReply gap = get("/route.html?path=" + urlEncode(recording("gap.sd", 60, 10, 3000, 4000).string()));
  ASSERT_EQ(gap.status, 200);
  EXPECT_NE(gap.body.find(R"("type":"MultiLineString","coordinates":[[[121.)"), std::string::npos) << gap.body;
  EXPECT_NE(gap.body.find("]],[["), std::string::npos) << gap.body;

  EXPECT_EQ(get("/route.html?path=" + urlEncode((folder_ / "missing.sd").string())).status, 404);
  EXPECT_EQ(get("/route.html?path=" + urlEncode((folder_ / "documents" / "tmpVideo.sd").string() + "?24")).status, 404)
      << "a card unit that is not playing";
  EXPECT_EQ(get("/route.html").status, 404);
}

}  // namespace
}  // namespace q58::e2e
