// "/events.html?trip=": the events of a recording, read on the service's worker and kept,
// in the command's JSON, with the thresholds of the moment.
#include <gtest/gtest.h>

#include <algorithm>

#include "SdRecording.h"
#include "ServerTestSupport.h"

using namespace q58;
using namespace q58::server;
using namespace q58::server::testing;

namespace {

struct EventsCommand : ServerFixture {
  events::Thresholds thresholds;
  std::shared_ptr<EventsService> events =
      std::make_shared<EventsService>([this] { return thresholds; });
  std::string recording = (root / "drive one.sd").string();

  EventsCommand() {
    auto withEvents = std::make_shared<ConnectionServices>(*services);
    withEvents->events = events;
    services = withEvents;
    connection = newConnection();
    fixtures::SdRecordingOptions o;
    o.mainWidth = 176, o.mainHeight = 144, o.subWidth = 160, o.subHeight = 120;
    o.frameCount = 150;
    o.roadNoiseG = 0.2;
    o.shocks = {{2000, 0.8, 100}};
    fixtures::writeSdFile(recording, fixtures::makeSdRecording(o));
  }

  // The body of a final answer (200); "(not final)" for a 202.
  std::string json(const std::string& target) {
    const auto reply = get(target);
    const DataReply* data = asData(reply);
    if (data == nullptr) return "(no data reply)";
    EXPECT_EQ(data->contentType, "application/json");
    if (data->status == 202) return "(not final)";
    EXPECT_EQ(data->status, 200);
    return data->body;
  }
};

TEST_F(EventsCommand, ReadOnTheWorkerThenAnsweredFromWhatIsKept) {
  const std::string target = "/events.html?trip=" + std::string(root / "drive%20one.sd");
  // Not read yet: 202 with no events, and the reading is queued; not "no events".
  for (const std::string& asked : {target, "/gforce.html?trip=" + std::string(root / "drive%20one.sd")}) {
    SCOPED_TRACE(asked);
    const auto reply = get(asked);
    ASSERT_TRUE(asData(reply));
    EXPECT_EQ(asData(reply)->status, 202);
    EXPECT_EQ(asData(reply)->body.find("time\":"), std::string::npos) << asData(reply)->body;
  }
  ASSERT_TRUE(events->waitUntilRead(recording, std::chrono::seconds(60)));
  const std::string found = json(target);
  EXPECT_EQ(found.rfind(R"([{"time":2.0)", 0), 0u) << found;
  EXPECT_NE(found.find(R"("kind":"shock")"), std::string::npos) << found;
  EXPECT_EQ(found.find("},{"), std::string::npos) << found;  // one event
  // The G-force line: one value each 0.1 s from the first page's samples (within the first
  // second) to the end of the 5 s.
  const std::string line = json("/gforce.html?trip=" + std::string(root / "drive%20one.sd"));
  ASSERT_EQ(line.rfind(R"({"times":[0.)", 0), 0u) << line.substr(0, 80);
  const std::size_t values = line.find(R"("g":[)");
  ASSERT_NE(values, std::string::npos);
  const auto count = std::count(line.begin() + static_cast<std::ptrdiff_t>(values), line.end(), ',') + 1;
  EXPECT_GE(count, 38);
  EXPECT_LE(count, 51);
  // The thresholds apply at every ask.
  thresholds.shockG = 1.0;
  EXPECT_EQ(json(target), "[]");
  thresholds.shockOn = true, thresholds.shockG = 0.5;
  EXPECT_EQ(json(target), found);
}

TEST_F(EventsCommand, NoneForWhatCannotBeRead) {
  // Nothing there: final at once, without events.
  EXPECT_EQ(json(std::string("/events.html?trip=") + std::string(root / "missing.sd")), "[]");
  // A folder is tried on the worker, then final without events.
  EXPECT_TRUE(events->waitUntilRead(root.string(), std::chrono::seconds(60)));
  EXPECT_EQ(json("/events.html?trip=" + std::string(root)), "[]");
  // A card unit path other than the playing one: no reply.
  EXPECT_EQ(asData(get("/events.html?trip=/tmp/tmpVideo.sd?30")), nullptr);
}

}  // namespace
