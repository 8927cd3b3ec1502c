/*
 * Runs GetSDList against a card and checks what it leaves behind: the list script, the standard
 * output and error, the log and the calls on the page bridge. Some tests build a card image, let a
 * real CardAccess copy it into a chunk file and compare the script made from that copy. The
 * failure rows replace the card with one whose answers are scripted. In both, GetSDList queues its
 * closing work on the bridge, and a test has to call runMainThread before it can expect
 * updateUI_List.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "CardImage.h"
#include "CardTestSupport.h"
#include "card/CardList.h"
#include "platform/Log.h"

namespace q58::card {
namespace {

using namespace test;

// Sets just the two paths, so the other settings of the config keep their defaults.
CardAccess::Config cardConfig(std::string devicePath, std::string chunkPath) {
  CardAccess::Config config;
  config.devicePath = std::move(devicePath);
  config.chunkPath = std::move(chunkPath);
  return config;
}

// Records the bridge calls GetSDList makes; main-thread work waits in a queue until the
// test runs it.
class FakeBridge : public platform::PageBridge {
 public:
  std::vector<std::string> calls;
  std::deque<std::function<void()>> mainThread;

  // Each piece of work is moved out and popped before it runs, so work that queues more work can't
  // disturb the element in use. The added work runs in the same call, because the loop goes on
  // until the queue is empty.
  void runMainThread() {
    while (!mainThread.empty()) {
      auto work = std::move(mainThread.front());
      mainThread.pop_front();
      work();
    }
  }

  void showLoading() override { calls.push_back("showLoading"); }
  void hideLoading() override { calls.push_back("hideLoading"); }
  void showImageButton() override { calls.push_back("showImageButton"); }
  void hideImageButton() override { calls.push_back("hideImageButton"); }
  void setMainImage(platform::Image) override { calls.push_back("setMainImage"); }
  void setSubImage(platform::Image) override { calls.push_back("setSubImage"); }
  void updateUI_List() override { calls.push_back("updateUI_List"); }
  void updateUI_hideOpenBtn() override { calls.push_back("updateUI_hideOpenBtn"); }
  // Records the request without running the work. That lets a test look at the state between the
  // hand-over and the list update, and fixes their order in calls.
  void performOnMainThread(std::function<void()> work) override {
    calls.push_back("performOnMainThread");
    mainThread.push_back(std::move(work));
  }
};

// Card access whose answers the test sets; the chunk file is whatever the test put there.
class ScriptedCard : public CardAccess {
 public:
  // The device path names nothing, because both overrides below answer without opening a device.
  explicit ScriptedCard(std::string chunkPath) : CardAccess(cardConfig("/nonexistent", std::move(chunkPath))) {}
  bool grant = true;
  ReadOutcome outcome = ReadOutcome::Succeeded;
  bool authorizeCardAccess() override { return grant; }
  // The range is recorded whatever the outcome, and no chunk file is written, so Succeeded can be
  // paired with a missing, empty or unreadable chunk.
  ReadOutcome readCardUnits(std::uint32_t first, std::uint32_t count) override {
    reads.emplace_back(first, count);
    return outcome;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
};

// First and last time are equal, yet the scripts below expect a duration of 30 for each listed
// slot: the duration doesn't come from the difference of the two times.
fixtures::CardSlot slot(fixtures::CardRecordTime time, std::uint8_t recordStart) {
  fixtures::CardSlot s;
  s.firstTime = time;
  s.lastTime = time;
  s.recordStart = recordStart;
  return s;
}

fixtures::CardSlot emptySlot() {
  fixtures::CardSlot s;
  s.empty = true;
  return s;
}

// Differs from every script the tests expect to be written, so an untouched file can be told from
// a rewritten one.
const std::string OLD_CONF = "ts_display = [\"before\"];\n";

class CardListTest : public testing::Test {
 protected:
  // The zone is fixed because the scripts hold formatted times. Under UTC0 the expected times are
  // eight hours ahead of the slot's: {214, 12, 31, 20, 0, 0} is listed as 2015/01/01 04:00:00.
  CardListTest() : tz_("UTC0") {}

  std::string documents() const { return dir_.path().string(); }
  std::string conf() const { return dir_ / "PlayerConf.js"; }
  std::string chunk() const { return documents() + "/tmpVideo.sd"; }

  // Reads a card image directly (the test can open it) and lists it.
  void listImage(const fixtures::CardImage& image, const std::string& chunkPath) {
    // A failed ASSERT here leaves this helper but not the calling test, which then goes on with an
    // empty stdout_.
    ASSERT_TRUE(fixtures::writeCardImage(dir_ / "card.img", image));
    // The card is gone when listImage returns, while the queued work runs later from the test.
    // That work must therefore hold no reference to the card or to the temporary path string
    // passed below.
    CardAccess card(cardConfig(dir_ / "card.img", chunkPath));
    testing::internal::CaptureStdout();
    GetSDList(card, bridge_, conf());
    stdout_ = testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  TimeZone tz_;
  FakeBridge bridge_;
  log::Capture log_;
  std::string stdout_;
};

// Slots 0, 1 and 3 used with start flags 1, 0 and 1, slot 2 empty: three elements on
// units 24 to 26, the first and the third marked.
TEST_F(CardListTest, WritesTheListScriptOfTheCard) {
  fixtures::CardImage image;
  image.slots = {slot({214, 5, 1, 8, 30, 0}, 1), slot({214, 5, 1, 8, 30, 30}, 0), emptySlot(),
                 slot({214, 12, 31, 20, 0, 0}, 1)};
  writeFile(conf(), OLD_CONF);
  listImage(image, chunk());

  const std::string c = chunk();
  // Unit numbers follow the position in the list, not the slot: slot 3 is the third element and
  // gets 24 + 2 = 26.
  EXPECT_EQ(readFile(conf()),
            "ts_display = [\"+ 2014/05/01 16:30:00\", \"2014/05/01 16:30:30\", \"+ 2015/01/01 04:00:00\"];\n"
            "ts_path = [\"" + c + "?24\", \"" + c + "?25\", \"" + c + "?26\"];\n"
            "ts_duration = [\"30\", \"30\", \"30\"];\n"
            "defaultVideo = \"" + c + "\";\n"
            "defaultVideoDuration = 0;\n");
  EXPECT_EQ(stdout_,
            "List Time: + 2014/05/01 16:30:00 \nList Time: 2014/05/01 16:30:30 \n"
            "List Time: + 2015/01/01 04:00:00 \n");
  EXPECT_EQ(fileSize(chunk()), LIST_READ_SIZE);

  // Up to here the script is already written, but neither the list update nor the "Thread
  // Finished" line may have happened; both belong to the queued work.
  EXPECT_EQ(bridge_.calls, (std::vector<std::string>{"showLoading", "performOnMainThread"}));
  EXPECT_FALSE(log_.contains("Thread Finished"));
  bridge_.runMainThread();
  EXPECT_EQ(bridge_.calls, (std::vector<std::string>{"showLoading", "performOnMainThread", "updateUI_List"}));
  EXPECT_EQ(log_.count("Thread Finished"), 1u);
  EXPECT_EQ(log_.count("Conf file at " + conf() + "\n"), 1u);
  EXPECT_EQ(log_.count("SD-card File Write."), 1u);
  EXPECT_EQ(log_.count("讀取Marktable1完畢 : 共3筆資料"), 1u);
  // This total includes the record count line checked above, which leaves two others.
  EXPECT_EQ(log_.count("Marktable"), 3u);
}

// Element 0 is always marked; after it only a start flag of exactly 1 marks an element.
TEST_F(CardListTest, OnlyTheFirstElementAndStartFlagOneAreMarked) {
  fixtures::CardImage image;
  // The size is read before the push, so slot k gets minute 30 + k and each element can be
  // recognised by its time.
  for (std::uint8_t start : {0, 1, 0, 2, 0xff, 1})
    image.slots.push_back(slot({214, 5, 1, 8, static_cast<std::uint8_t>(30 + image.slots.size()), 0}, start));
  listImage(image, chunk());
  // The local variable hides the fixture's method of the same name, hence this->.
  std::string conf = readFile(this->conf());
  EXPECT_EQ(conf.substr(0, conf.find('\n')),
            "ts_display = [\"+ 2014/05/01 16:30:00\", \"+ 2014/05/01 16:31:00\", \"2014/05/01 16:32:00\", "
            "\"2014/05/01 16:33:00\", \"2014/05/01 16:34:00\", \"+ 2014/05/01 16:35:00\"];");
}

// A readable table without records replaces the old script with empty lists, unlike a table that
// couldn't be read at all, which leaves it alone.
TEST_F(CardListTest, EmptyTableGivesEmptyLists) {
  writeFile(conf(), OLD_CONF);
  listImage(fixtures::CardImage{}, chunk());
  EXPECT_EQ(readFile(conf()),
            "ts_display = [];\nts_path = [];\nts_duration = [];\n"
            "defaultVideo = \"" + chunk() + "\";\ndefaultVideoDuration = 0;\n");
  EXPECT_EQ(log_.count("讀取Marktable1完畢 : 共0筆資料"), 1u);
  bridge_.runMainThread();
  EXPECT_EQ(bridge_.calls.back(), "updateUI_List");
}

// A long documents folder path keeps every unit number whole (no cut at 99 bytes), and
// the path is written as a string element.
TEST_F(CardListTest, LongChunkPathKeepsItsUnitNumbers) {
  std::string folder = dir_ / (std::string(120, 'd') + "\"quoted\"");
  std::filesystem::create_directory(folder);
  std::string longChunk = folder + "/tmpVideo.sd";
  // The folder name has 120 + 8 characters and the file adds 12 with its slash, so the path passes
  // 140 whatever the temporary folder is called.
  ASSERT_GT(longChunk.size(), 140u);
  fixtures::CardImage image;
  image.slots = {slot({214, 5, 1, 8, 30, 0}, 1), slot({214, 5, 1, 8, 31, 0}, 0)};
  listImage(image, longChunk);

  // Each quote in the path is expected with a backslash before it. Cutting at the first quote
  // relies on the temporary folder's own path having none.
  std::string escaped = folder.substr(0, folder.find('"')) + "\\\"quoted\\\"/tmpVideo.sd";
  std::string written = readFile(conf());
  EXPECT_NE(written.find("ts_path = [\"" + escaped + "?24\", \"" + escaped + "?25\"];\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("defaultVideo = \"" + escaped + "\";\n"), std::string::npos);
}

// A card (or image) that ends inside the mark table fails the copy part way: the slots it
// holds are listed; one that ends before the table leaves the previous script. The page is
// told either way.
TEST_F(CardListTest, AMarkTableCutShortListsTheSlotsItHolds) {
  const struct Case {
    const char* name;
    // Byte offset at which the image is cut. The table starts at unit 8, so two slots plus 100
    // bytes leave the third slot incomplete, and it is dropped.
    std::uint64_t imageEnd;
    std::vector<int> listed;  // the seconds of the slots listed; none: the script stays
  } cases[] = {
      {"ends after the table's first unit", 9 * CARD_UNIT_SIZE, {0, 1, 2}},
      {"ends inside the third slot", 8 * CARD_UNIT_SIZE + 2 * MARKTABLE_SLOT_SIZE + 100, {0, 1}},
      {"ends before the table", 8 * CARD_UNIT_SIZE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(conf(), OLD_CONF);
    bridge_.calls.clear();
    fixtures::CardImage image;
    image.slots = {slot({214, 5, 1, 8, 30, 0}, 1), slot({214, 5, 1, 8, 30, 1}, 0), slot({214, 5, 1, 8, 30, 2}, 0)};
    // The image is written anew each round because the cut below shortens it. The chunk file is
    // not removed between rounds, so the last case also requires that slots copied in an earlier
    // round are not listed.
    ASSERT_TRUE(fixtures::writeCardImage(dir_ / "card.img", image));
    ASSERT_EQ(::truncate((dir_ / "card.img").c_str(), static_cast<off_t>(c.imageEnd)), 0);
    CardAccess card(cardConfig(dir_ / "card.img", chunk()));
    testing::internal::CaptureStdout();
    GetSDList(card, bridge_, conf());
    testing::internal::GetCapturedStdout();
    bridge_.runMainThread();
    EXPECT_EQ(bridge_.calls, (std::vector<std::string>{"showLoading", "performOnMainThread", "updateUI_List"}));
    if (c.listed.empty()) {
      EXPECT_EQ(readFile(conf()), OLD_CONF);
      continue;
    }
    std::string display, paths, durations;
    for (std::size_t k = 0; k < c.listed.size(); ++k) {
      const std::string sep = k == 0 ? "" : ", ";
      // The single digit after "16:30:0" works because the listed seconds stay below 10.
      display += sep + "\"" + (k == 0 ? "+ " : "") + "2014/05/01 16:30:0" + std::to_string(c.listed[k]) + "\"";
      paths += sep + "\"" + chunk() + "?" + std::to_string(24 + k) + "\"";
      durations += sep + "\"30\"";
    }
    EXPECT_EQ(readFile(conf()), "ts_display = [" + display + "];\nts_path = [" + paths + "];\nts_duration = [" +
                                    durations + "];\ndefaultVideo = \"" + chunk() + "\";\ndefaultVideoDuration = 0;\n");
  }
}

// The failure table with the card's answers scripted.
TEST_F(CardListTest, FailureRows) {
  const std::vector<std::string> told = {"showLoading", "performOnMainThread", "updateUI_List"};
  const std::string noChunk = dir_ / "absent/tmpVideo.sd";
  const std::string emptyChunk = dir_ / "empty.sd";
  // A folder in place of the chunk file can be opened for reading, but reading it fails, which
  // reaches the error path behind a successful open.
  const std::string folderChunk = dir_ / "folder.sd";
  writeFile(emptyChunk, "");
  std::filesystem::create_directory(folderChunk);
  const std::string emptyLists = "ts_display = [];\nts_path = [];\nts_duration = [];\ndefaultVideo = \"" +
                                 emptyChunk + "\";\ndefaultVideoDuration = 0;\n";

  const struct Row {
    const char* name;
    bool grant;
    ReadOutcome outcome;
    std::string chunkPath;
    std::string confPath;
    std::vector<std::string> calls;
    std::vector<std::string> logged;  // lines expected among the log's
    // Compared with the file at conf() even in the row whose confPath lies elsewhere, where it
    // shows that the usual script wasn't touched instead.
    std::string confAfter;
    std::string standardError;
  } rows[] = {
      {"refused", false, ReadOutcome::Succeeded, chunk(), conf(), {}, {}, OLD_CONF, ""},
      // No list follows to take the indicator down: the read does it itself.
      {"not started", true, ReadOutcome::NotStarted, chunk(), conf(), {"showLoading", "hideLoading"}, {}, OLD_CONF,
       ""},
      {"copy failed", true, ReadOutcome::Failed, chunk(), conf(), told, {"Thread Finished"}, OLD_CONF, ""},
      {"chunk cannot be opened", true, ReadOutcome::Succeeded, noChunk, conf(), told,
       {"讀取Marktable1完畢 : 共0筆資料"}, OLD_CONF, ""},
      {"nothing read", true, ReadOutcome::Succeeded, emptyChunk, conf(), told,
       {"0 Byte \n", "Conf file at " + conf() + "\n", "SD-card File Write."}, emptyLists, ""},
      {"script cannot be opened", true, ReadOutcome::Succeeded, emptyChunk, dir_ / "absent/PlayerConf.js", told,
       {"Conf file at " + (dir_ / "absent/PlayerConf.js") + "\n"}, OLD_CONF, ""},
      {"read raises", true, ReadOutcome::Succeeded, folderChunk, conf(), told,
       {"read " + folderChunk + ": Is a directory \n"}, OLD_CONF, "Can't open Is a directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so script, log and calls are reset; the "nothing read" row, for
    // one, replaces the script.
    writeFile(conf(), OLD_CONF);
    log_.clear();
    bridge_.calls.clear();
    ScriptedCard card(row.chunkPath);
    card.grant = row.grant;
    card.outcome = row.outcome;
    // Covers GetSDList alone; the queued work runs after the capture has ended.
    testing::internal::CaptureStderr();
    GetSDList(card, bridge_, row.confPath);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.standardError);
    bridge_.runMainThread();

    EXPECT_EQ(bridge_.calls, row.calls);
    for (const auto& line : row.logged) EXPECT_EQ(log_.count(line), 1u) << line;
    // A refused authorization must leave no trace, neither on the page nor in the log.
    if (row.calls.empty()) {
      EXPECT_TRUE(log_.lines().empty());
    }
    // Rows that don't name this line must not log it, so a failed write can't be reported as done.
    if (std::find(row.logged.begin(), row.logged.end(), "SD-card File Write.") == row.logged.end()) {
      EXPECT_FALSE(log_.contains("SD-card File Write."));
    }
    EXPECT_EQ(readFile(conf()), row.confAfter);
    // One read per granted run, with no second try after Failed or NotStarted, and none when
    // access is refused.
    EXPECT_EQ(card.reads.size(), row.grant ? 1u : 0u);
    if (!card.reads.empty()) {
      EXPECT_EQ(card.reads[0], (std::pair<std::uint32_t, std::uint32_t>{8, 2}));
    }
  }
}

}  // namespace
}  // namespace q58::card
