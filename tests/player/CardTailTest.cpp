// The unlisted tail of a card: units written after the mark table was, listed after the
// others as recovered recordings labelled with their own time; old ring content and empty
// units end the tail. The card's record times are the camera's own (its clock keeps UTC),
// so the list shows them eight hours on, whatever the desktop's zone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "../card/CardTestSupport.h"
#include "CardImage.h"
#include "SdRecording.h"
#include "card/CardList.h"
#include "player/CardTail.h"
#include "player/SDFilePlayer.h"
#include "WaitFor.h"

namespace q58::player {
namespace {

using namespace card::test;
using namespace std::chrono_literals;

// Runs main-thread work at once and remembers that the page was told to reload its list.
class ListBridge : public platform::PageBridge {
 public:
  void showLoading() override {}
  void hideLoading() override {}
  void showImageButton() override {}
  void hideImageButton() override {}
  void setMainImage(platform::Image) override {}
  void setSubImage(platform::Image) override {}
  void updateUI_List() override {
    std::lock_guard lock(mutex_);
    told_ = true;
  }
  void updateUI_hideOpenBtn() override {}
  void performOnMainThread(std::function<void()> work) override { work(); }
  bool told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  mutable std::mutex mutex_;
  bool told_ = false;
};

// One unit of a short recording from 2014-05-01 (or another day) at 16:mm:ss UTC, its
// pages numbered from firstSerial.
std::vector<std::uint8_t> unitFrom(int day, int minute, int second = 0, std::uint32_t firstSerial = 1,
                                   int frames = 30) {
  fixtures::SdRecordingOptions options;
  options.mainWidth = 176, options.mainHeight = 144, options.subWidth = 160, options.subHeight = 120;
  options.frameCount = frames;
  options.day = day, options.minute = minute, options.second = second;
  options.firstSerialIndex = firstSerial;
  // Trailing zero pages stay holes in the image.
  return fixtures::dataUnits(fixtures::makeSdRecording(options)).at(0);
}

// The camera's record time of 2014-05-01 16:mm:ss UTC.
fixtures::CardRecordTime cameraTime(int minute, int second) {
  return {214, 5, 1, 16, static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second)};
}

// A listed unit holding a one-second recording from 16:mm:00 UTC.
fixtures::CardSlot listed(int minute, std::uint8_t start) {
  fixtures::CardSlot slot;
  slot.firstTime = cameraTime(minute, 0);
  slot.lastTime = cameraTime(minute, 1);
  slot.recordStart = start;
  slot.content = unitFrom(1, minute);
  return slot;
}

std::string quoted(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "\"" : ", \"") + item + "\"";
  return out;
}

// Waits (in real time, with a deadline) for the page to be told.
bool told(const ListBridge& bridge) {
  return testsupport::waitFor([&] { return bridge.told(); }, 20s);
}

// Units written after the table: two of one drive (the second's pages go on from the
// first's), a new drive, then older ring content. Found in any zone, labelled with their
// first fix's time in the form of the listed ones, the drive's second unit unmarked.
TEST(CardTail, ARecoveredTailIsFoundAndLabelledInAnyZone) {
  const struct Zone {
    const char* tz;
    const char* day;  // the date the list shows for 16:xx UTC plus the camera's eight hours
    const char* hour;
  } zones[] = {
      {"UTC0", "2014/05/02", "00"},
      {"Asia/Taipei", "2014/05/02", "00"},
      // Standard time is taken for the record time, so summer shows one hour later.
      {"America/New_York", "2014/05/02", "01"},
  };
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.tz);
    TempDir dir;
    fixtures::CardImage image;
    image.slots = {listed(29, 1), listed(30, 0)};
    image.unlistedUnits = {unitFrom(1, 31, 0, 5000), unitFrom(1, 31, 12, 5000 + 1024), unitFrom(1, 40, 0, 1),
                           unitFrom(1, 10, 0, 1)};
    image.extraUnits = 1;
    ASSERT_TRUE(fixtures::writeCardImage(dir / "card.img", image));
    card::CardAccess::Config config;
    config.devicePath = dir / "card.img";
    config.chunkPath = dir / "tmpVideo.sd";
    card::CardAccess access(config);
    ListBridge bridge;
    {
      TimeZone tz(zone.tz);
      SDFilePlayer player({bridge, access, dir / "PlayerConf.js"});
      testing::internal::CaptureStdout();
      player.initSDFileVideo("/media/card/ReadUnpartitionedSpace.sd");
      ASSERT_TRUE(told(bridge));
      testing::internal::GetCapturedStdout();
    }

    const std::string at = std::string(zone.day) + " " + zone.hour + ":";
    const std::string chunk = config.chunkPath;
    const std::vector<std::string> display = {"+ " + at + "29:00", at + "30:00", "+ " + at + "31:00", at + "31:12",
                                              "+ " + at + "40:00"};
    std::vector<std::string> paths;
    for (int unit = 24; unit <= 28; ++unit) paths.push_back(chunk + "?" + std::to_string(unit));
    EXPECT_EQ(readFile(dir / "PlayerConf.js"),
              "ts_display = [" + quoted(display) + "];\nts_path = [" + quoted(paths) + "];\nts_duration = [" +
                  quoted(std::vector<std::string>(5, "30")) + "];\ndefaultVideo = \"" + chunk +
                  "\";\ndefaultVideoDuration = 0;\n");
    // The trips group by these marks: the two units of the first recovered drive are one.
    const auto units = card::listedCardUnits();
    EXPECT_EQ(units->size(), 5u);
    if (units->size() != 5u) continue;
    std::vector<bool> marks;
    for (const card::CardUnit& unit : *units) marks.push_back(unit.marked);
    EXPECT_EQ(marks, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ((*units)[2].firstRecordTime, 1398961860);  // 2014-05-01 16:31:00 UTC
    EXPECT_EQ((*units)[2].lastRecordTime, 1398961871);   // until the next unit of its drive
  }
}

// What ends the tail, under a zone where the record times and the fixes agree by the clock
// too (so the fixes, not the zone, decide).
TEST(CardTail, TheTailEndsAtTheFirstUnitNotWrittenAfterTheListedOnes) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> unlisted;
    std::vector<std::uint32_t> recovered;
  };
  const std::vector<std::uint8_t> empty(fixtures::SD_PAGE_SIZE, 0);
  const Case cases[] = {
      {"two written units, then older ring content", {unitFrom(1, 31), unitFrom(1, 32), unitFrom(1, 10)}, {26, 27}},
      {"one written unit, then an empty one", {unitFrom(1, 31), empty, unitFrom(1, 33)}, {26}},
      {"old ring content right after", {unitFrom(1, 10), unitFrom(1, 31)}, {}},
      {"a unit of the day after next", {unitFrom(3, 31)}, {}},
      {"a unit older than the one before it", {unitFrom(1, 35), unitFrom(1, 33)}, {26}},
      {"nothing after the listed units", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TimeZone taipei("Asia/Taipei");
    fixtures::CardImage image;
    image.slots = {listed(29, 1), listed(30, 0)};
    image.unlistedUnits = c.unlisted;
    image.extraUnits = 1;
    ASSERT_TRUE(fixtures::writeCardImage(dir / "card.img", image));
    card::CardAccess::Config config;
    config.devicePath = dir / "card.img";
    config.chunkPath = dir / "tmpVideo.sd";
    card::CardAccess access(config);
    ListBridge bridge;
    testing::internal::CaptureStdout();
    card::GetSDList(access, bridge, dir / "PlayerConf.js",
                    [](card::CardAccess& card, std::uint32_t lastListed) { return findCardTail(card, lastListed); });
    testing::internal::GetCapturedStdout();

    const std::string chunk = config.chunkPath;
    std::vector<std::string> paths = {chunk + "?24", chunk + "?25"};
    for (const std::uint32_t unit : c.recovered) paths.push_back(chunk + "?" + std::to_string(unit));
    const std::string conf = readFile(dir / "PlayerConf.js");
    EXPECT_NE(conf.find("ts_path = [" + quoted(paths) + "];\n"), std::string::npos) << conf;
    EXPECT_FALSE(std::filesystem::exists(chunk + ".tail"));
  }
}

// The look copies the last listed unit once, for its last fix, and of every unit after it
// only its first pages; never a unit below the data units, never more than 64 of them,
// and none once the player is going.
TEST(CardTail, TheLookReadsTheFirstPagesOfEachUnitOnly) {
  class CountingCard : public card::CardAccess {
   public:
    explicit CountingCard(Config config) : CardAccess(std::move(config)) {}
    std::vector<std::uint32_t> copies, starts;
    card::ReadOutcome readCardUnitsInto(std::uint32_t first, std::uint32_t count, const std::string& into) override {
      copies.push_back(first);
      EXPECT_EQ(count, 1u);
      const std::vector<std::uint8_t> unit = unitFrom(1, 30);
      writeFile(into, std::string(unit.begin(), unit.end()));
      return card::ReadOutcome::Succeeded;
    }
    // Each unit after the listed one a new recording, a second after the one before.
    card::ReadOutcome readCardUnitStart(std::uint32_t first, std::size_t size, std::vector<std::uint8_t>& bytes) override {
      EXPECT_EQ(size, TAIL_LOOK_PAGES * fixtures::SD_PAGE_SIZE);
      const int n = static_cast<int>(starts.size());
      starts.push_back(first);
      const std::vector<std::uint8_t> unit = unitFrom(1, 31 + n / 60, n % 60, 1, 2);
      bytes.assign(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(size));
      return card::ReadOutcome::Succeeded;
    }
  };
  TempDir dir;
  card::CardAccess::Config config;
  config.chunkPath = dir / "tmpVideo.sd";
  {
    CountingCard card(config);
    EXPECT_TRUE(findCardTail(card, 8).empty());
    EXPECT_TRUE(card.copies.empty() && card.starts.empty());
  }
  {
    CountingCard card(config);
    EXPECT_TRUE(findCardTail(card, 30, [] { return false; }).empty());
    EXPECT_TRUE(card.starts.empty());
  }
  CountingCard card(config);
  const std::vector<card::RecoveredUnit> found = findCardTail(card, 30);
  EXPECT_EQ(found.size(), card::RECOVERED_MAX_UNITS);
  EXPECT_EQ(card.copies, (std::vector<std::uint32_t>{30}));
  ASSERT_EQ(card.starts.size(), card::RECOVERED_MAX_UNITS);
  EXPECT_EQ(card.starts.front(), 31u);
  EXPECT_EQ(card.starts.back(), 30u + card::RECOVERED_MAX_UNITS);
}

}  // namespace
}  // namespace q58::player
