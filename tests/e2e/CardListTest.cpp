// End to end over a card image: the real command server (q58-test-server, which reads the
// card from an image instead of the fixed device) gets the page's placeholder entry, reads
// the mark table and lists every data unit in PlayerConf.js; a unit of that list then
// plays from the card with its own telemetry.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CardImage.h"
#include "E2e.h"
#include "SdRecording.h"

namespace q58::e2e {
namespace {

constexpr std::uint64_t UNIT = fixtures::CARD_IMAGE_UNIT_SIZE;

// One data unit holding a short recording whose sentences start at the given time.
std::vector<std::uint8_t> unitRecording(int hour, int minute, int second, int firstNumber) {
  fixtures::SdRecordingOptions options;
  options.mainWidth = 320;
  options.mainHeight = 240;
  options.subWidth = 176;
  options.subHeight = 144;
  options.frameRate = 10;
  options.gop = 10;
  options.frameCount = 30;
  options.firstFrameNumber = firstNumber;
  options.hour = hour;
  options.minute = minute;
  options.second = second;
  return fixtures::dataUnits(fixtures::makeSdRecording(options)).at(0);
}

std::string bytesAt(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

class CardList : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = freshFolder("q58-e2e-card");
    // Longer than the 99 bytes a fixed buffer would keep of a unit path.
    documents_ = folder_ / "documents-of-someone-who-keeps-recordings-in-a-folder-with-a-rather-long-name";
    fs::create_directories(documents_);
    fs::create_directories(folder_ / "tmp");
    image_ = folder_ / "card.img";

    fixtures::CardImage card;
    auto slot = [](std::array<int, 3> time, std::uint8_t start, std::vector<std::uint8_t> content) {
      fixtures::CardSlot s;
      s.firstTime = fixtures::recordTimeShownAt(2014, 5, 1, time[0], time[1], time[2]);
      s.lastTime = fixtures::recordTimeShownAt(2014, 5, 1, time[0], time[1], time[2] + 29);
      s.recordStart = start;
      s.content = std::move(content);
      return s;
    };
    card.slots.push_back(slot({16, 30, 0}, 1, unitRecording(16, 30, 0, 0)));
    card.slots.push_back(slot({16, 30, 30}, 0, unitRecording(16, 30, 30, 300)));
    fixtures::CardSlot empty;
    empty.empty = true;
    card.slots.push_back(empty);
    card.slots.push_back(slot({17, 0, 0}, 1, unitRecording(17, 0, 0, 600)));
    std::string error;
    ASSERT_TRUE(fixtures::writeCardImage(image_.string(), card, &error)) << error;

    server_.start(documents_, folder_ / "tmp", folder_ / "server.log", {"--card-device", image_.string()});
  }

  void TearDown() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    server_.stop("card-list-" + name);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  HttpReply get(const std::string& target) { return server_.get(target); }

  fs::path chunk() const { return documents_ / "tmpVideo.sd"; }

  fs::path folder_, documents_, image_;
  TestServer server_;
};

TEST_F(CardList, ThePlaceholderEntryListsEveryDataUnitOfTheCard) {
  // The page sends the placeholder path as it lists it.
  get("/init_sd_file.html?log=ReadUnpartitionedSpace.sd");

  std::string conf;
  ASSERT_TRUE(waitFor(
      [&] {
        conf = get("/conf.html").body;
        return conf.find("tmpVideo.sd?") != std::string::npos;
      },
      20s))
      << conf << server_.log();

  std::string unitPath = (documents_ / "tmpVideo.sd").string() + "?";
  EXPECT_NE(conf.find("ts_display = [\"+ 2014/05/01 16:30:00\", \"2014/05/01 16:30:30\", "
                      "\"+ 2014/05/01 17:00:00\"];"),
            std::string::npos)
      << conf;
  EXPECT_NE(conf.find("ts_path = [\"" + unitPath + "24\", \"" + unitPath + "25\", \"" + unitPath + "26\"];"),
            std::string::npos)
      << conf;
  EXPECT_NE(conf.find("ts_duration = [\"30\", \"30\", \"30\"];"), std::string::npos) << conf;
  EXPECT_NE(conf.find("defaultVideo = \"" + chunk().string() + "\";"), std::string::npos) << conf;

  // The chunk file holds exactly the mark table's two units.
  EXPECT_EQ(fs::file_size(chunk()), 2 * UNIT);
  EXPECT_TRUE(readFile(chunk()) == bytesAt(image_, 8 * UNIT, 2 * UNIT)) << "the chunk file is units 8 and 9";
}

TEST_F(CardList, AListedUnitPlaysFromTheCardWithItsOwnTelemetry) {
  get("/init_sd_file.html?log=ReadUnpartitionedSpace.sd");
  ASSERT_TRUE(waitFor([&] { return get("/conf.html").body.find("tmpVideo.sd?25") != std::string::npos; }, 20s));

  // As the page picks a card entry: four characters of its own, then the unit path.
  std::string unit = chunk().string() + "?25";
  get("/select_sd_play_from_SDcard.html?log=sd1:" + urlEncode(unit));

  // Unit 25's sentences start at 16:30:30; those of the other units at 16:30:00, 17:00:00.
  std::string gps;
  EXPECT_TRUE(waitFor(
      [&] {
        gps = get("/sd_player_GPS.html").body;
        return gps.find("<time>4:30:3") != std::string::npos;
      },
      20s))
      << gps << server_.log();
  EXPECT_NE(gps.find("<speed>48</speed>"), std::string::npos) << gps;
  EXPECT_EQ(fs::file_size(chunk()), UNIT);
  EXPECT_TRUE(readFile(chunk()) == bytesAt(image_, 25 * UNIT, UNIT)) << "the chunk file is unit 25";

  get("/stop_sd_player.html");
  EXPECT_TRUE(waitFor([&] { return get("/video_end.html").body == "true"; }, 10s));
}

TEST_F(CardList, ThePlayingUnitHasItsLengthAndItsRouteOtherUnitsNone) {
  get("/init_sd_file.html?log=ReadUnpartitionedSpace.sd");
  ASSERT_TRUE(waitFor([&] { return get("/conf.html").body.find("tmpVideo.sd?25") != std::string::npos; }, 20s));
  std::string unit = chunk().string() + "?25";
  get("/select_sd_play_from_SDcard.html?log=sd1:" + urlEncode(unit));

  // Thirty frames at ten a second, once the unit is copied and indexed.
  std::string position;
  EXPECT_TRUE(waitFor([&] { return (position = get("/position_sd_player.html").body).find("\"duration\":3.000") != std::string::npos; },
                      20s))
      << position;
  HttpReply route = get("/route.html?path=" + urlEncode(unit));
  ASSERT_EQ(route.status, 200) << route.body;
  EXPECT_NE(route.body.find(R"("start":"2014-05-01T16:30:3)"), std::string::npos) << route.body;
  EXPECT_NE(route.body.find(R"("coordinates":[[121.5)"), std::string::npos) << route.body;
  EXPECT_EQ(get("/route.html?path=" + urlEncode(chunk().string() + "?24")).status, 404) << "not the playing unit";
}

// The card's first recording (units 24 and 25, three seconds each) is one trip: it plays
// from either unit, the position counts in trip time, a seek in trip time lands in the
// later unit, and the trip's route covers both units, read from the card beside the player.
TEST_F(CardList, ARecordingOfSeveralUnitsPlaysSeeksAndMapsAsOneTrip) {
  get("/init_sd_file.html?log=ReadUnpartitionedSpace.sd");
  ASSERT_TRUE(waitFor([&] { return get("/conf.html").body.find("tmpVideo.sd?26") != std::string::npos; }, 20s));
  const std::string first = chunk().string() + "?24";
  const std::string second = chunk().string() + "?25";

  std::string trip;
  ASSERT_TRUE(waitFor([&] {
    trip = get("/trip.html?path=" + urlEncode(second)).body;
    return trip.find(R"("estimated":true)") == std::string::npos && trip.find(R"("estimated":false)") != std::string::npos;
  }, 30s)) << trip;
  EXPECT_NE(trip.find(R"("duration":6.000,"members":[{"path":")" + first + R"(","offset":0.000,"duration":3.000)"),
            std::string::npos) << trip;
  EXPECT_NE(trip.find(R"({"path":")" + second + R"(","offset":3.000,"duration":3.000)"), std::string::npos) << trip;
  EXPECT_NE(trip.find(R"("start":"2014-05-01T16:30:00)"), std::string::npos) << trip;
  const std::string other = get("/trip.html?path=" + urlEncode(chunk().string() + "?26")).body;
  EXPECT_EQ(other.find(first), std::string::npos) << "the second recording is a trip of its own: " << other;

  get("/start_sd_player.html?filepath=" + urlEncode(first));
  std::string position;
  EXPECT_TRUE(waitFor([&] {
    position = get("/position_sd_player.html").body;
    return position.find(R"("trip":{"position":)") != std::string::npos && position.find(R"("member":0})") != std::string::npos;
  }, 20s)) << position;
  EXPECT_EQ(get("/seek_sd_player.html?trip=4.5").body, "true");
  // Unit 25 from its key frame at 1 s: trip time 4 s on.
  EXPECT_TRUE(waitFor([&] {
    position = get("/position_sd_player.html").body;
    const std::string key = R"("trip":{"position":)";
    const auto at = position.find(key);
    return position.find(R"("member":1})") != std::string::npos && at != std::string::npos &&
           std::stod(position.substr(at + key.size())) >= 3.9;
  }, 20s)) << position;

  const std::string route = get("/route.html?trip=" + urlEncode(first)).body;
  EXPECT_NE(route.find(R"("complete":true)"), std::string::npos) << route;
  EXPECT_EQ(route.find(R"("members":[0,0])"), std::string::npos) << "the second unit has points: " << route;
  get("/stop_sd_player.html");
}

}  // namespace
}  // namespace q58::e2e
