// The unlisted tail of a card: units written after the mark table was, listed after the
// others as recovered recordings; old ring content and empty units end the tail.
#include <gtest/gtest.h>

#include <filesystem>

#include "../card/CardTestSupport.h"
#include "CardImage.h"
#include "SdRecording.h"
#include "card/CardList.h"
#include "player/CardTail.h"

namespace q58::player {
namespace {

using namespace card::test;

// Satisfies the bridge parameter of GetSDList and ignores all it is told. Work given to
// performOnMainThread is dropped without being run, so a test that depends on such work needs
// another bridge.
class NoBridge : public platform::PageBridge {
 public:
  void showLoading() override {}
  void hideLoading() override {}
  void showImageButton() override {}
  void hideImageButton() override {}
  void setMainImage(platform::Image) override {}
  void setSubImage(platform::Image) override {}
  void updateUI_List() override {}
  void updateUI_hideOpenBtn() override {}
  void performOnMainThread(std::function<void()>) override {}
};

// One unit of a short recording from the given minute of 2014-05-01, 16:mm UTC (or of
// another day).
std::vector<std::uint8_t> unitFrom(int day, int minute) {
  fixtures::SdRecordingOptions options;
  options.mainWidth = 176, options.mainHeight = 144, options.subWidth = 160, options.subHeight = 120;
  // These 30 frames are why a recovered unit is expected with a duration of 30.
  options.frameCount = 30;
  options.day = day, options.minute = minute;
  // Only the first data unit is used; at() throws if the recording produced none.
  std::vector<std::uint8_t> unit = fixtures::dataUnits(fixtures::makeSdRecording(options)).at(0);
  // Trailing zero pages stay holes in the image.
  return unit;
}

// A start value of 1 gives the listed line its "+ " prefix and 0 leaves it off, as the expected
// display text in the first test shows.
fixtures::CardSlot listed(int minute, int second, std::uint8_t start) {
  fixtures::CardSlot slot;
  slot.firstTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, minute, second);
  // Both end seconds count, so second to second + 29 makes a duration of 30.
  slot.lastTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, minute, second + 29);
  slot.recordStart = start;
  slot.content = unitFrom(1, minute);
  return slot;
}

// The listed units end at 16:30:29, and the scan goes on from there while each unit continues in
// time. Minutes 31 and 32 are taken and minute 10 ends the tail. An empty unit ends it too, so the
// minute 33 behind it is not reached, and a unit two days later is no continuation.
TEST(CardTail, UnitsWrittenAfterTheIndexAreListedAfterTheOthers) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> unlisted;
    // The two listed slots are units 24 and 25, so the tail starts at 26.
    std::vector<std::uint32_t> recovered;
  };
  const std::vector<std::uint8_t> empty(fixtures::SD_PAGE_SIZE, 0);
  const Case cases[] = {
      {"two written units, then older ring content", {unitFrom(1, 31), unitFrom(1, 32), unitFrom(1, 10)}, {26, 27}},
      {"one written unit, then an empty one", {unitFrom(1, 31), empty, unitFrom(1, 33)}, {26}},
      {"old ring content right after", {unitFrom(1, 10), unitFrom(1, 31)}, {}},
      {"a unit of the day after next", {unitFrom(3, 31)}, {}},
      {"nothing after the listed units", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TimeZone utc("UTC0");
    fixtures::CardImage image;
    image.slots = {listed(29, 0, 1), listed(30, 0, 0)};
    image.unlistedUnits = c.unlisted;
    image.extraUnits = 1;
    ASSERT_TRUE(fixtures::writeCardImage(dir / "card.img", image));
    card::CardAccess::Config config;
    config.devicePath = dir / "card.img";
    config.chunkPath = dir / "tmpVideo.sd";
    card::CardAccess access(config);
    NoBridge bridge;
    testing::internal::CaptureStdout();
    // The tail search is passed in as a function, so this covers the list and the search working
    // together up to the written file.
    card::GetSDList(access, bridge, dir / "PlayerConf.js", findCardTail);
    // The text is not needed, but the capture must be ended: GoogleTest allows only one at a time
    // and the next row starts another.
    testing::internal::GetCapturedStdout();

    const std::string chunk = config.chunkPath;
    std::string display = "\"+ 2014/05/01 16:29:00\", \"2014/05/01 16:30:00\"";
    std::string paths = "\"" + chunk + "?24\", \"" + chunk + "?25\"";
    std::string durations = "\"30\", \"30\"";
    // Each recovered unit adds one entry to all three lists, which have to stay equally long and
    // in the same order.
    for (const std::uint32_t unit : c.recovered) {
      display += ", \"+ Recovered recording\"";
      paths += ", \"" + chunk + "?" + std::to_string(unit) + "\"";
      durations += ", \"30\"";
    }
    EXPECT_EQ(readFile(dir / "PlayerConf.js"), "ts_display = [" + display + "];\nts_path = [" + paths +
                                                   "];\nts_duration = [" + durations + "];\ndefaultVideo = \"" + chunk +
                                                   "\";\ndefaultVideoDuration = 0;\n");
  }
}

// The card is replaced by one that records each request and hands back the same written unit each
// time. The content therefore gives no reason to stop, and only the limits of the search can end
// it.
TEST(CardTail, NeverReadsBelowTheDataUnitsNorMoreThan64) {
  class CountingCard : public card::CardAccess {
   public:
    explicit CountingCard(Config config) : CardAccess(std::move(config)) {}
    std::vector<std::uint32_t> reads;
    card::ReadOutcome readCardUnitsInto(std::uint32_t first, std::uint32_t count, const std::string& into) override {
      reads.push_back(first);
      // Units have to be asked for singly, since the search decides after each one whether to go
      // on.
      EXPECT_EQ(count, 1u);
      // Every look finds the same written unit.
      std::filesystem::copy_file(config().chunkPath, into, std::filesystem::copy_options::overwrite_existing);
      return card::ReadOutcome::Succeeded;
    }
  };
  TempDir dir;
  card::CardAccess::Config config;
  config.chunkPath = dir / "tmpVideo.sd";
  // The vector lives until the end of this statement, after the string has copied 16 * 16384 =
  // 262144 bytes from it, so the unit must be at least that long.
  writeFile(config.chunkPath, std::string(reinterpret_cast<const char*>(unitFrom(1, 31).data()), 16 * 16384));
  CountingCard access(config);
  // Unit 8 lies below the data units, so the result is empty without a single read.
  EXPECT_TRUE(findCardTail(access, 8, 0).empty());
  EXPECT_TRUE(access.reads.empty());
  const std::time_t before = 1398961800 - 600;  // ten minutes before the unit's first fix
  EXPECT_EQ(findCardTail(access, 30, before).size(), card::RECOVERED_MAX_UNITS);
  ASSERT_EQ(access.reads.size(), card::RECOVERED_MAX_UNITS);
  EXPECT_EQ(access.reads.front(), 30u);
  // With the size check above, this shows one read per unit from 30 upwards, with no unit skipped
  // or read twice.
  EXPECT_EQ(access.reads.back(), 30u + card::RECOVERED_MAX_UNITS - 1);
}

}  // namespace
}  // namespace q58::player
