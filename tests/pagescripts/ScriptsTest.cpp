/*
 * Checks the script text that hands recording lists to the player page, from string escaping up to
 * complete files compared byte for byte. Recording entries, made by hand or read from files, may
 * first be sorted and marked as trips; labelling then turns them into three parallel columns of
 * labels, paths and durations. A leading "+ " in a label is more than decoration, since the
 * default recording is picked from the marked labels. The writer tests start from such lists and
 * compare both the file and, in places, the captured log, so wording, order and line ends all
 * count.
 */
#include <filesystem>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "pagescripts/Recordings.h"
#include "pagescripts/Scripts.h"
#include "platform/DateFormat.h"
#include "platform/Log.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using namespace q58;
using namespace q58::pagescripts;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// The text carries its own zone offset, so the result does not depend on the machine's zone. A
// text that does not parse fails the test without stopping it, and the date goes on as 0, which
// can cause further mismatches in the labels.
double at(const std::string& text) {
  auto when = platform::parseDate(text, "yyyy-MM-dd HH:mm:ss Z");
  EXPECT_TRUE(when) << text;
  return when.value_or(0);
}

// Sets hasKeys, without which labelling throws, but leaves the end time alone; the trip test fills
// that in itself. The size is text and comes out unchanged in the duration column.
RecordingEntry entry(double date, std::string file, std::string size = "5") {
  return RecordingEntry{true, date, std::move(file), std::move(size)};
}

// The port stands in every address, which lets another test derive its expected table by replacing
// it. The query names differ from line to line (file, pos, pic, log, set, filepath) and do not
// follow from the page name.
const char* const ADDRESSES_58189 =
    "url_quit_app = \"http://127.0.0.1:58189/quit.html\";\n"
    "url_open_file = \"http://127.0.0.1:58189/open.html?file=\";\n"
    "url_next_frame = \"http://127.0.0.1:58189/next.html?pos=\";\n"
    "url_save_pic = \"http://127.0.0.1:58189/save.html?pic=\";\n"
    "url_debug = \"http://127.0.0.1:58189/debug.html?log=\";\n"
    "url_setting = \"http://127.0.0.1:58189/setting.html?set=\";\n"
    "url_copyfile = \"http://127.0.0.1:58189/copyfile.html?set=\";\n"
    "url_copy_TSFile = \"http://127.0.0.1:58189/copyTSFile.html?log=\";\n"
    "url_dirPath = \"http://127.0.0.1:58189/dirPath.html?log=\";\n"
    "url_shot_path = \"http://127.0.0.1:58189/shotpath.html?set=\";\n"
    "url_stop_sd_player = \"http://127.0.0.1:58189/stop_sd_player.html?set=\";\n"
    "url_backward_sd_player = \"http://127.0.0.1:58189/backward_sd_player.html?set=\";\n"
    "url_backtrack_sd_player = \"http://127.0.0.1:58189/backtrack_sd_player.html?set=\";\n"
    "url_play_sd_player = \"http://127.0.0.1:58189/play_sd_player.html?set=\";\n"
    "url_pause_sd_player = \"http://127.0.0.1:58189/pause_sd_player.html?set=\";\n"
    "url_forward_sd_player = \"http://127.0.0.1:58189/forward_sd_player.html?set=\";\n"
    "url_playrate_sd_player = \"http://127.0.0.1:58189/playrate_sd_player.html?set=\";\n"
    "url_clear_select0925 = \"http://127.0.0.1:58189/clear_select0925.html?set=\";\n"
    "url_sd_player_GPS = \"http://127.0.0.1:58189/sd_player_GPS.html?set=\";\n"
    "url_start_sd_player = \"http://127.0.0.1:58189/start_sd_player.html?filepath=\";\n"
    "url_video_end = \"http://127.0.0.1:58189/video_end.html?filepath=\";\n"
    "url_get_sd_list = \"http://127.0.0.1:58189/get_sd_list.html?log=\";\n"
    "url_select_sd_play = \"http://127.0.0.1:58189/select_sd_play_from_SDcard.html?log=\";\n"
    "url_init_sd_file = \"http://127.0.0.1:58189/init_sd_file.html?log=\";\n";

// Two groups: the second and third recordings, the default is the third.
RecordingList twoGroups() {
  // One index describes one recording in all three columns: index 2 is the 10:30 label, c.TS and
  // 1024. The marks at indexes 0 and 2 begin the groups, and the last mark decides the default.
  return {{"+ Mar 2, 2015, 9:00 AM", "Mar 2, 2015, 9:05 AM", "+ Mar 2, 2015, 10:30 AM"},
          {"/media/CARD/DCIM/100/a.TS", "/media/CARD/DCIM/100/b.TS", "/media/CARD/DCIM/100/c.TS"},
          {"17", "0", "1024"}};
}

// Durations are quoted strings inside ts_duration, but defaultVideoDuration is a bare number. Both
// come from the same text, "1024" here.
const char* const TWO_GROUPS_TAIL =
    "ts_display = [\"+ Mar 2, 2015, 9:00 AM\", \"Mar 2, 2015, 9:05 AM\", \"+ Mar 2, 2015, 10:30 AM\"];\n"
    "ts_path = [\"/media/CARD/DCIM/100/a.TS\", \"/media/CARD/DCIM/100/b.TS\", \"/media/CARD/DCIM/100/c.TS\"];\n"
    "ts_duration = [\"17\", \"0\", \"1024\"];\n"
    "defaultVideo = \"/media/CARD/DCIM/100/c.TS\";\n"
    "defaultVideoDuration = 1024;\n";

// With no recording there is still an assignment for each of the five variables, an empty string
// and 0 taking the place of the default.
const char* const EMPTY_TAIL =
    "ts_display = [];\n"
    "ts_path = [];\n"
    "ts_duration = [];\n"
    "defaultVideo = \"\";\n"
    "defaultVideoDuration = 0;\n";

// ---------------------------------------------------------------------------------------
// String elements

TEST(StringElement, EscapesExactlyTheCharactersThatWouldEndOrBreakTheString) {
  // U+2028 and U+2029 are escaped because older JavaScript engines treat them as line ends inside
  // a string literal. In UTF-8 they are E2 80 A8 and E2 80 A9, so the last case tries E2 80 A7,
  // one below, followed by a sequence that stops after two bytes: both must pass through
  // unchanged, without a read beyond the end. A raw tab is legal in a literal and stays.
  struct Case {
    std::string text, written;
  } cases[] = {
      {"/media/CARD/DCIM/100/a.TS", "\"/media/CARD/DCIM/100/a.TS\""},
      {"", "\"\""},
      {"say \"hi\".TS", "\"say \\\"hi\\\".TS\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines\r", "\"two\\nlines\\r\""},
      {"a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
      {"'single' & <tag> / tab\t", "\"'single' & <tag> / tab\t\""},
      {"Vidéo 行車.TS", "\"Vidéo 行車.TS\""},             // other UTF-8 as its bytes
      {"\xE2\x80\xA7\xE2\x80", "\"\xE2\x80\xA7\xE2\x80\""},  // near misses and a cut sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stringElement(c.text), c.written);
  }
}

TEST(StringList, SeparatesWithCommaSpaceAndHasNoTrailingSeparator) {
  EXPECT_EQ(stringList({}), "[]");
  EXPECT_EQ(stringList({"a"}), "[\"a\"]");
  // Elements get the same escaping as a single string, and an empty one keeps its place as "", so
  // the columns of a list stay aligned.
  EXPECT_EQ(stringList({"a", "b\"c", ""}), "[\"a\", \"b\\\"c\", \"\"]");
}

// ---------------------------------------------------------------------------------------
// Labels and start marks

struct LabelFixture : ::testing::Test {
  // Locale and zone are fixed so that labels do not follow the machine's settings. The short time
  // style shows no seconds, which is why recordings of one minute have equal text and need a
  // counter.
  platform::DateFormatter formatter{platform::DateStyle::Medium, platform::DateStyle::Short, "en_US", "UTC"};
  std::function<std::string(double)> format = [this](double t) { return formatter.format(t); };
  std::string f(double t) { return formatter.format(t); }

  RecordingList label(const std::vector<RecordingEntry>& entries, LabelMode mode) {
    RecordingList list;
    labelRecordings(entries, format, mode, list);
    return list;
  }
};

TEST_F(LabelFixture, ThreeFilesInEveryGroupModeMarkBothGroupsAndDefaultToTheLast) {
  double t1 = at("2015-03-02 10:00:10 +0000"), t2 = at("2015-03-02 10:00:40 +0000"),
         t3 = at("2015-03-02 10:20:00 +0000");
  // The second recording starts 30 s after the first, in the same minute, and gets "_2". The third
  // starts 1160 s after the second, beyond the 540 s gap, and gets a mark of its own.
  RecordingList list = label({entry(t1, "/a.TS", "1"), entry(t2, "/b.TS", "2"), entry(t3, "/c.TS", "3")},
                             LabelMode::EveryGroup);
  EXPECT_EQ(list.display, (std::vector<std::string>{"+ " + f(t1), f(t1) + "_2", "+ " + f(t3)}));
  EXPECT_EQ(f(t1), f(t2));  // same minute
  EXPECT_EQ(list.path, (std::vector<std::string>{"/a.TS", "/b.TS", "/c.TS"}));
  EXPECT_EQ(list.duration, (std::vector<std::string>{"1", "2", "3"}));
  // The choice is made from the finished list alone. Of the marked labels the last one wins, here
  // the third.
  auto chosen = defaultRecording(list);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->path, "/c.TS");
  EXPECT_EQ(chosen->duration, "3");
}

TEST_F(LabelFixture, ThreeFilesInFirstOnlyModeMarkOnlyTheFirst) {
  double t1 = at("2015-03-02 10:00:10 +0000"), t2 = at("2015-03-02 10:00:40 +0000"),
         t3 = at("2015-03-02 10:20:00 +0000");
  RecordingList list = label({entry(t1, "/a.TS"), entry(t2, "/b.TS"), entry(t3, "/c.TS")}, LabelMode::FirstOnly);
  EXPECT_EQ(list.display, (std::vector<std::string>{"+ " + f(t1), f(t1) + "_2", f(t3)}));
  // The third recording is just as far away as in the test before but stays plain in this mode.
  // That leaves the first as the only marked label, and so as the default.
  EXPECT_EQ(defaultRecording(list)->path, "/a.TS");
}

TEST_F(LabelFixture, GapRuleAndMinuteCounterInBothModes) {
  double t0 = at("2015-03-02 10:00:00 +0000");
  // A group needs a gap of strictly more than 540 s, fractions included. The counter belongs to
  // the minute shown: t0 is on a whole minute, so offsets 0 and 5 share 10:00, while 70 and 75
  // fall in 10:01 and start again with a plain label and "_2". A marked label counts as the first
  // of its minute, so the one after it is "_2" too.
  struct Case {
    const char* name;
    std::vector<double> offsets;
    std::vector<std::string> everyGroup, firstOnly;  // "+" mark, "=" plain, "_N" counter
  } cases[] = {
      {"exactly 540 s apart is no new group", {0, 540}, {"+", "="}, {"+", "="}},
      {"541 s apart starts a group", {0, 541}, {"+", "+"}, {"+", "="}},
      {"540.5 s counts its fraction", {0, 540.5}, {"+", "+"}, {"+", "="}},
      {"same minute counts up", {0, 5, 10, 15}, {"+", "_2", "_3", "_4"}, {"+", "_2", "_3", "_4"}},
      {"new minute resets the counter", {0, 5, 70, 75}, {"+", "_2", "=", "_2"}, {"+", "_2", "=", "_2"}},
      {"a later group counts within its own minute", {0, 5, 600, 601}, {"+", "_2", "+", "_2"},
       {"+", "_2", "=", "_2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordingEntry> entries;
    for (size_t i = 0; i < c.offsets.size(); ++i) entries.push_back(entry(t0 + c.offsets[i], "/" + std::to_string(i)));
    for (LabelMode mode : {LabelMode::EveryGroup, LabelMode::FirstOnly}) {
      const auto& shapes = mode == LabelMode::EveryGroup ? c.everyGroup : c.firstOnly;
      RecordingList list = label(entries, mode);
      ASSERT_EQ(list.display.size(), shapes.size());
      for (size_t i = 0; i < shapes.size(); ++i) {
        std::string plain = f(t0 + c.offsets[i]);
        // A mark goes in front with a space and a counter goes behind without one: "_2" at offset
        // 5 means the formatted 10:00 time followed by "_2".
        std::string expected = shapes[i] == "+"   ? "+ " + plain
                               : shapes[i] == "=" ? plain
                                                  : plain + shapes[i];
        EXPECT_EQ(list.display[i], expected) << "entry " << i;
      }
    }
  }
}

// Recordings by their own times: ordered by start, a trip beginning where one starts more
// than 300 s after the end of the one before (a recording inside the one before does not
// end the trip early); the marks go into the labels.
TEST_F(LabelFixture, TripsBeginAfterMoreThanFiveMinutesFromOneEndToTheNextStart) {
  const double t0 = at("2015-03-02 10:00:00 +0000");
  struct Span {
    double start, end;  // offsets from t0; end NaN: unknown
  };
  // The gap is measured from the latest end so far, not from the end of the entry just before. In
  // the last case 1200 is 200 s after the end at 1000, so the trip goes on; measured from 160 it
  // would be 1040 s and start a new one. An unknown end has to be replaced by the start, 0 there,
  // because a comparison with NaN is false and the 301 s gap would go unnoticed.
  struct Case {
    const char* name;
    std::vector<Span> given;        // in the order the folder lists them
    std::vector<std::size_t> order;  // indexes into given, by start
    std::vector<bool> starts;
  } cases[] = {
      {"back to back", {{0, 180}, {180, 360}, {360, 540}}, {0, 1, 2}, {true, false, false}},
      {"long recordings, short gaps", {{0, 600}, {610, 1210}}, {0, 1}, {true, false}},
      {"exactly 300 s is the same trip", {{0, 60}, {360, 420}}, {0, 1}, {true, false}},
      {"300.5 s is a new trip", {{0, 60}, {360.5, 420}}, {0, 1}, {true, true}},
      {"listed out of order", {{1000, 1060}, {0, 60}, {100, 160}}, {1, 2, 0}, {true, false, true}},
      {"end unknown: taken as its start", {{0, NAN}, {301, 400}}, {0, 1}, {true, true}},
      {"inside the one before", {{0, 1000}, {100, 160}, {1200, 1300}}, {0, 1, 2}, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordingEntry> entries;
    for (std::size_t i = 0; i < c.given.size(); ++i) {
      RecordingEntry e = entry(t0 + c.given[i].start, "/" + std::to_string(i));
      // Adding t0 to NaN gives NaN, so an unknown end reaches markTrips as unknown.
      e.end = t0 + c.given[i].end;
      entries.push_back(e);
    }
    // Sorts the entries in place, so from here on index i means the i-th by start. The file name
    // still holds the index in the given order, which is how the sorting is checked below.
    markTrips(entries);
    ASSERT_EQ(entries.size(), c.order.size());
    // This mode takes the marks from startsGroup instead of working out gaps between starts. The
    // starts 0 and 610 show the difference: more than 540 s apart, yet one trip, as the first
    // recording ends at 600.
    RecordingList list = label(entries, LabelMode::Marked);
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      EXPECT_EQ(entries[i].file, "/" + std::to_string(c.order[i])) << i;
      EXPECT_EQ(entries[i].startsGroup, c.starts[i]) << i;
      EXPECT_EQ(list.display[i].starts_with("+ "), c.starts[i]) << list.display[i];
    }
  }
}

TEST_F(LabelFixture, DatesWithinTheFirstGroupGapOf1970CarryNoMark) {
  // The first entry is held to the gap rule as well, as if a recording had started at time 0: 100
  // s is not more than 540 s, so it gets no mark. Without any marked label there is no default
  // either, and callers must expect an empty result.
  RecordingList list = label({entry(100, "/early.TS")}, LabelMode::EveryGroup);
  EXPECT_EQ(list.display, std::vector<std::string>{f(100)});
  EXPECT_FALSE(defaultRecording(list));
}

TEST_F(LabelFixture, AnEntryWithoutKeysFailsTheLabelling) {
  // The entry without keys comes second, so looking at the first entry alone would not be enough
  // to throw.
  std::vector<RecordingEntry> entries{entry(at("2015-03-02 10:00:00 +0000"), "/a.TS"), RecordingEntry{}};
  RecordingList list;
  EXPECT_THROW(labelRecordings(entries, format, LabelMode::FirstOnly, list), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------
// Entries from files

TEST(EntryForFile, SizeIsWholeMebibytesAndDateTheModificationDate) {
  TempDir scratch("entry");
  const fs::path& dir = scratch.path();
  // The size is divided by 1048576 and rounded down: one byte less than that gives 0, and
  // 5368709120 bytes give 5120. The last case also needs more than 32 bits for the byte count.
  struct Case {
    std::uintmax_t bytes;
    const char* size;
  } cases[] = {{0, "0"}, {1048575, "0"}, {1048576, "1"}, {3 * 1048576 + 7, "3"}, {5ull << 30, "5120"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    fs::path file = dir / ("f" + std::to_string(c.bytes) + ".TS");
    std::ofstream(file).close();
    fs::resize_file(file, c.bytes);  // sparse
    // Has to follow the resize, which changes the modification time itself. Three hours back keeps
    // the expected date well apart from the time the file was created.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(3));
    RecordingEntry got = entryForFile(file.string());
    EXPECT_TRUE(got.hasKeys);
    EXPECT_EQ(got.file, file.string());
    EXPECT_EQ(got.size, c.size);
    // The file clock may count from another epoch than 1970, so the time is converted to the
    // system clock before it is compared with the entry's seconds.
    double expectedDate = std::chrono::duration<double>(
        std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch()).count();
    EXPECT_NEAR(got.date, expectedDate, 1e-3);
  }
  // A missing file is reported through hasKeys, not by an exception. Labelling would throw on such
  // an entry, so it has to be sorted out before.
  EXPECT_FALSE(entryForFile((dir / "missing.TS").string()).hasKeys);
  EXPECT_TRUE(entryForFile((dir / "f0.TS").string(), true).hasKeys);
}

// ---------------------------------------------------------------------------------------
// Disk list hand-over

TEST(RecordingLists, AReaderKeepsTheListsItTookWhileTheyAreReplaced) {
  RecordingLists lists;
  EXPECT_TRUE(lists.disk()->display.empty());
  lists.replaceDisk(twoGroups());
  // Replacing puts a new list in place and leaves the old one intact for whoever holds it. A
  // reader should therefore call disk() once and use that result for all columns; two calls could
  // return different lists, whose indexes do not match.
  auto old = lists.disk();
  lists.replaceDisk(RecordingList{{"+ x"}, {"/x.sd"}, {"1"}});
  EXPECT_EQ(old->display.size(), 3u);
  EXPECT_EQ(old->path.size(), 3u);
  EXPECT_EQ(lists.disk()->path, std::vector<std::string>{"/x.sd"});
}

// ---------------------------------------------------------------------------------------
// Script forms, byte for byte

struct ScriptFixture : ::testing::Test {
  // Members are initialised in the order declared, so the folder exists before the paths built
  // from it. Naming it after the running test keeps the tests' folders apart.
  TempDir scratch{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  fs::path dir = scratch.path();
  std::string file = (dir / "script.js").string();
  log::Capture capture;
};

TEST_F(ScriptFixture, StartupFormWithTheDiscoveryList) {
  ASSERT_TRUE(writeStartupConf(file, 58189, twoGroups(), std::nullopt));
  EXPECT_EQ(readFile(file), std::string(ADDRESSES_58189) + TWO_GROUPS_TAIL);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Conf file at " + file + "\n", "SD-card File Write."}));
}

TEST_F(ScriptFixture, StartupFormWithAnEmptyListAndOnAnotherPort) {
  ASSERT_TRUE(writeStartupConf(file, 8080, RecordingList{}, std::nullopt));
  std::string text = readFile(file);
  std::string table = ADDRESSES_58189;
  // Each search starts again at the front and ends once no "58189" is left. That works because
  // "8080" does not contain the text searched for; a replacement that did would loop forever.
  for (size_t at = table.find("58189"); at != std::string::npos; at = table.find("58189")) table.replace(at, 5, "8080");
  EXPECT_EQ(text, table + EMPTY_TAIL);
}

TEST_F(ScriptFixture, StartupFormWithTheChoiceTail) {
  // A chosen file takes the place of the list: two groups are passed in, yet none of the ts_
  // arrays is written. The quotes in its name show that the path is escaped here as well.
  ASSERT_TRUE(writeStartupConf(file, 58189, twoGroups(), ChosenFile{"/home/u/My \"best\" trip.sd", "42"}));
  EXPECT_EQ(readFile(file), std::string(ADDRESSES_58189) +
                                "defaultVideo = \"/home/u/My \\\"best\\\" trip.sd\";\n"
                                "defaultVideoDuration = 42;\n"
                                "haveChoose = true;\n");
  // This log line goes with writing the list, so it must be absent when a choice is written
  // instead.
  EXPECT_EQ(capture.count("SD-card File Write."), 0u);
}

TEST_F(ScriptFixture, CardListForm) {
  RecordingList card{{"+ 2015/03/02 10:00:00", "2015/03/02 10:00:30"},
                     {"/home/u/Documents/tmpVideo.sd?24", "/home/u/Documents/tmpVideo.sd?25"},
                     {"30", "30"}};
  // Unlike the other list forms, this one writes a default duration of 0 although the marked
  // recording has 30.
  ASSERT_TRUE(writeCardListForm(file, card));
  EXPECT_EQ(readFile(file),
            "ts_display = [\"+ 2015/03/02 10:00:00\", \"2015/03/02 10:00:30\"];\n"
            "ts_path = [\"/home/u/Documents/tmpVideo.sd?24\", \"/home/u/Documents/tmpVideo.sd?25\"];\n"
            "ts_duration = [\"30\", \"30\"];\n"
            "defaultVideo = \"/home/u/Documents/tmpVideo.sd?24\";\n"
            "defaultVideoDuration = 0;\n");
  EXPECT_EQ(capture.count("SD-card File Write."), 1u);
}

TEST_F(ScriptFixture, SelectionForms) {
  // A list with an .sd path gets a different ending in the open-file form than the .TS list: the
  // video element is hidden and the SD flags are set. The transport stream ending has no semicolon
  // after its last assignment, and the exact comparison holds the writer to that.
  RecordingList sd{{"+ Mar 2, 2015, 9:00 AM"}, {"/home/u/clip.sd"}, {"32"}};
  struct Case {
    const char* name;
    std::function<bool()> write;
    std::string text;
  } cases[] = {
      {"cancel", [&] { return writeCancelForm(file); }, "haveChoose = false;\ndoCancel = true;\n"},
      {"cleared choice", [&] { return writeClearedChoiceForm(file); }, "haveChoose = false;\n"},
      {"empty", [&] { return writeEmptyForm(file); }, "\n"},
      {"regenerated list", [&] { return writeRegeneratedListForm(file, twoGroups()); },
       std::string(TWO_GROUPS_TAIL) + "haveChoose = true;\n"},
      {"regenerated empty list", [&] { return writeRegeneratedListForm(file, RecordingList{}); },
       std::string(EMPTY_TAIL) + "haveChoose = true;\n"},
      {"open-file, transport stream", [&] { return writeOpenFileForm(file, twoGroups()); },
       std::string(TWO_GROUPS_TAIL) +
           "selectedVideo = \"/media/CARD/DCIM/100/c.TS\";\n"
           "selectedVideoDuration = 1024;\n"
           "haveChoose = true;\n"
           "videoElement.style.visibility = 'visible';\n"
           "showSDVideoController();\n"
           "showSDVideo = false\n"},
      {"open-file, raw card", [&] { return writeOpenFileForm(file, sd); },
       "ts_display = [\"+ Mar 2, 2015, 9:00 AM\"];\n"
       "ts_path = [\"/home/u/clip.sd\"];\n"
       "ts_duration = [\"32\"];\n"
       "defaultVideo = \"/home/u/clip.sd\";\n"
       "defaultVideoDuration = 32;\n"
       "selectedVideo = \"/home/u/clip.sd\";\n"
       "selectedVideoDuration = 32;\n"
       "haveChoose = true;\n"
       "videoElement.style.visibility = 'hidden';\n"
       "hideSDVideoController();\n"
       "showSDVideo = true;\n"
       "showSDVideoFirsttime = true;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of the statement, so the old text is on disk before
    // the form is written. Forms as short as a single line end would show any of it that was not
    // cut off.
    std::ofstream(file) << "previous content that is much longer than any of the forms above..........";
    ASSERT_TRUE(c.write());
    EXPECT_EQ(readFile(file), c.text);
  }
  // Reads what the last case of the loop left in the file, so the raw card case has to stay last.
  // It ties the text function to the writer's output.
  EXPECT_EQ(openFileFormText(sd), readFile(file));
}

TEST_F(ScriptFixture, RegeneratedListLogsEveryLabelAndEachStartMarkedPath) {
  ASSERT_TRUE(writeRegeneratedListForm(file, twoGroups()));
  // The path is logged just for labels that begin with the mark, so b.TS appears by its label
  // alone.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "Disk File Write.",
                                 "\nentry = \n+ Mar 2, 2015, 9:00 AM",
                                 "\nDiskPath:\n/media/CARD/DCIM/100/a.TS",
                                 "\nentry = \nMar 2, 2015, 9:05 AM",
                                 "\nentry = \n+ Mar 2, 2015, 10:30 AM",
                                 "\nDiskPath:\n/media/CARD/DCIM/100/c.TS",
                             }));
}

TEST_F(ScriptFixture, AFileThatCannotBeOpenedIsLeftAlone) {
  // The parent folder does not exist, which makes opening fail. The writers must return false and
  // must not create the folder.
  std::string blocked = (dir / "missing" / "select0925.js").string();
  EXPECT_FALSE(writeStartupConf(blocked, 58189, twoGroups(), std::nullopt));
  EXPECT_FALSE(writeCardListForm(blocked, twoGroups()));
  EXPECT_FALSE(writeOpenFileForm(blocked, twoGroups()));
  EXPECT_FALSE(writeCancelForm(blocked));
  EXPECT_FALSE(writeRegeneratedListForm(blocked, twoGroups()));
  EXPECT_FALSE(writeClearedChoiceForm(blocked));
  EXPECT_FALSE(writeEmptyForm(blocked));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // The regenerated list logs this line when it succeeds, so its absence shows that nothing is
  // reported as written before the file is open.
  EXPECT_EQ(capture.count("Disk File Write."), 0u);
}

}  // namespace
