// Journeys through the real q58player on an X server (run under xvfb-run), driven as a
// user drives it: the start alert and the GTK dialogs with xdotool, the page with its
// keyboard shortcuts and its buttons (clicked where the page lays them out in the
// 1280x800 window). Screenshots of every step stay in the build folder's artifacts.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "E2e.h"

namespace q58::e2e {
namespace {

// Centres of page buttons (web/page3.html ids) in the transport bar under the main picture.
struct PageButton {
  const char* id;
  int x, y;
};
constexpr PageButton BTN_PLAY{"btn-play", 429, 480};
constexpr PageButton BTN_PAUSE{"btn-pause", 466, 480};
constexpr PageButton BTN_SNAPSHOT{"btn-snapshot", 1049, 480};
constexpr PageButton BTN_BACKUP{"btn-backup", 1088, 480};
constexpr PageButton BTN_OPEN{"btn-open", 1150, 480};
constexpr PageButton BTN_QUIT{"btn-quit", 1226, 480};

// Regions of the page below the transport bar.
constexpr Rect MAP_AREA{336, 600, 616, 170};  // the map, below its zoom buttons
constexpr Rect TELEMETRY_PANEL{990, 560, 264, 150};

std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The dts value of a <GPS> document; negative when it has none.
double dtsOf(const std::string& document) {
  auto at = document.find("<dts>");
  return at == std::string::npos ? -1 : std::atof(document.c_str() + at + 5);
}

std::string elementOf(const std::string& document, const std::string& name) {
  auto open = document.find("<" + name + ">");
  auto close = document.find("</" + name + ">");
  if (open == std::string::npos || close == std::string::npos) return {};
  open += name.size() + 2;
  return document.substr(open, close - open);
}

class Journeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("DISPLAY").empty()) << "run under xvfb-run";
    player_ = std::make_unique<PlayerSession>(PlayerSession::Options{"journey-" + testName(), {}});
  }

  void TearDown() override {
    player_->stop();
    EXPECT_EQ(player_->sanitizerReports(), "");
  }

  // Starts the player, goes through the no-card alert and picks file in the start dialog.
  void startWith(const fs::path& file) {
    ASSERT_TRUE(player_->start()) << player_->failure();
    auto alert = waitForWindow(exactly("Wayglint Mac Player"), 60s);
    ASSERT_TRUE(alert) << windowTree() << player_->log();
    player_->shot("no-card-alert");
    ASSERT_TRUE(player_->startWithChosenFile(file)) << windowTree() << player_->log();
    mainWindow_ = waitForWindow(exactly("Q58 Player"), 10s).value_or("");
    ASSERT_FALSE(mainWindow_.empty());
    // The main page has asked for its list once it shows it.
    std::this_thread::sleep_for(1500ms);
  }

  // Keys for the page: the main window takes the keyboard first.
  void pageKeys(const std::string& keys) {
    focusWindow(mainWindow_);
    pressKeys(keys);
  }

  void clickPage(const PageButton& button) {
    click(button.x, button.y);
    // Away from the page, so no hover state or tooltip stays in the next screenshots.
    runTool({"xdotool", "mousemove", "700", "20"});
  }

  struct Shown {
    int main = -1;
    int sub = -1;
    fs::path png;
  };
  Shown look(const std::string& label) {
    Shown shown;
    shown.png = player_->shot(label);
    shown.main = shownNumber(shown.png, MAIN_PICTURE, SAMPLE_MAIN_WIDTH, SAMPLE_MAIN_HEIGHT);
    shown.sub = shownNumber(shown.png, SUB_PICTURE, SAMPLE_SUB_WIDTH, SAMPLE_SUB_HEIGHT);
    return shown;
  }
  // Polls screenshots until the pictures satisfy wanted; the last look.
  Shown lookUntil(const std::string& label, const std::function<bool(const Shown&)>& wanted,
                  std::chrono::milliseconds timeout = 15s) {
    Shown shown;
    waitFor(
        [&] {
          shown = look(label);
          return wanted(shown);
        },
        timeout, 100ms);
    return shown;
  }

  // Acts, then waits a while for the effect; again when it did not come (the page may
  // still be loading its list or its scripts when the first key or click arrives).
  static bool retryUntil(const std::function<void()>& act, const std::function<bool()>& effect, int attempts = 5,
                         std::chrono::milliseconds each = 3s) {
    for (int i = 0; i < attempts; ++i) {
      act();
      if (waitFor(effect, each)) return true;
    }
    return false;
  }

  bool extractorRunning() { return !descendantsNamed(player_->pid(), "ffmpeg").empty(); }

  // Plays the selected .TS in the page (its Return key) and waits until its video shows
  // a frame; the sample's pictures carry their numbers like the raw ones.
  bool playTsInPage() {
    if (!retryUntil([&] { pageKeys("Return"); }, [&] { return extractorRunning(); })) return false;
    return lookUntil("ts-starting", [](const Shown& s) { return s.main >= 0; }).main >= 0;
  }

  // Clicks a page button until the window it opens is there.
  bool clickForWindow(const PageButton& button, const std::string& title) {
    return retryUntil(
        [&] {
          if (windowsTitled(exactly(title)).empty()) clickPage(button);
        },
        [&] { return !windowsTitled(exactly(title)).empty(); }, 4, 5s);
  }

  // Waits for the alert whose title contains text and presses its one button.
  bool confirmAlert(const std::string& text) {
    auto alert = waitForWindow(text, 15s);
    if (!alert) return false;
    player_->shot("alert");
    clickAlertButton(*alert, 0, 1);
    return waitForNoWindow(text, 10s);
  }

  std::unique_ptr<PlayerSession> player_;
  std::string mainWindow_;
};

// Start without a card, pick a .TS in the alert's dialog, play it in the page: its video
// runs, the page asks the program for the telemetry, and the map and panel follow.
TEST_F(Journeys, ATsRecordingFromTheStartDialogPlaysInThePageWithItsMap) {
  fs::path ts = player_->files() / "drive one.TS";
  writeSampleTs(ts, 12);
  startWith(ts);
  Shown idle = look("ts-listed");
  EXPECT_FALSE(extractorRunning()) << "no extractor before the page plays";

  // Return plays the selected recording; the page's "/open.html" starts the extractor.
  ASSERT_TRUE(playTsInPage()) << player_->log();

  Pixels idlePanel = readPixels(idle.png, TELEMETRY_PANEL);
  Shown first = lookUntil("ts-playing-1", [&](const Shown& now) {
    return readPixels(now.png, TELEMETRY_PANEL).changed(idlePanel) > 200;
  });
  std::this_thread::sleep_for(2s);
  Shown second = look("ts-playing-2");

  EXPECT_GE(first.main, 0) << "the page shows the video";
  EXPECT_GT(second.main, first.main) << "and it runs";
  EXPECT_GT(readPixels(first.png, TELEMETRY_PANEL).changed(idlePanel), 200) << "the panel shows a fix";
  EXPECT_GT(readPixels(first.png, TELEMETRY_PANEL).changed(readPixels(second.png, TELEMETRY_PANEL)), 20)
      << "the panel follows the playing position (\"/next.html\")";
  EXPECT_GT(readPixels(first.png, MAP_AREA).changed(readPixels(second.png, MAP_AREA)), 20) << "the map moves";
}

// The extractor protocol through the real server: "/open.html" starts it on the file,
// "/next.html" walks through its records forwards and back.
TEST_F(Journeys, TheTelemetryOfATsFileWalksWithThePlayingPosition) {
  fs::path ts = player_->files() / "walk here.TS";
  writeSampleTs(ts, 10);
  startWith(ts);

  HttpReply early = player_->http("/next.html?pos=1.0");
  EXPECT_NE(early.status, 200) << "no extractor yet: a plain file request, and there is no such file";

  HttpReply opened = player_->http("/open.html?file=" + urlEncode(ts.string()));
  ASSERT_EQ(opened.status, 200) << player_->log();
  EXPECT_NE(opened.body.find("<GPS><dts>"), std::string::npos) << opened.body;
  EXPECT_NE(opened.body.find("<date>May 1, 2014</date>"), std::string::npos) << opened.body;

  std::vector<double> times;
  std::vector<std::string> clock;
  std::string previous = opened.body;
  int changes = 0;
  for (int second = 1; second <= 9; ++second) {
    std::string document = player_->http("/next.html?pos=" + std::to_string(second) + ".5").body;
    ASSERT_NE(document.find("<GPS>"), std::string::npos) << "at " << second << ".5 s: " << document;
    if (document.find("<nochange/>") != std::string::npos) continue;
    times.push_back(dtsOf(document));
    clock.push_back(elementOf(document, "time"));
    if (document != previous) ++changes;
    previous = document;
  }
  ASSERT_GE(times.size(), 8u) << "a record for nearly every second";
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GT(times[i], times[i - 1]) << "positions advance";
    EXPECT_NE(clock[i], clock[i - 1]) << "the fix's time advances";
  }
  EXPECT_GE(changes, 8);
  EXPECT_GE(times.back(), 8.0);

  std::string back = player_->http("/next.html?pos=2.5").body;
  double rewound = dtsOf(back);
  EXPECT_GE(rewound, 1.5) << back;
  EXPECT_LE(rewound, 3.0) << "a seek back lands near the asked time: " << back;

  EXPECT_EQ(player_->http("/open.html?file=" + urlEncode((player_->files() / "none.TS").string())).status, 404);
  EXPECT_TRUE(player_->running());
}

// The page's open command opens the real GTK dialog on the main thread; the ".sd" file
// chosen there plays at once.
TEST_F(Journeys, AnSdFileChosenInTheOpenDialogPlays) {
  fs::path ts = player_->files() / "first.TS";
  fs::path sd = player_->files() / "later.sd";
  writeSampleTs(ts, 5);
  writeSampleSd(sd, {.firstNumber = 500, .frames = 100, .frameRate = 10});
  startWith(ts);

  HttpReply take = player_->http("/take.html");  // what the page's open button sends
  ASSERT_EQ(take.status, 200);
  ASSERT_TRUE(waitForWindow(exactly("Open"), 10s)) << "the open dialog";
  player_->shot("open-dialog");
  ASSERT_TRUE(chooseInOpenDialog("Open", sd)) << windowTree();

  Shown playing = lookUntil("sd-opened", [](const Shown& now) { return now.main >= 500 && now.sub >= 500; });
  ASSERT_GE(playing.main, 500) << "the chosen recording plays";
  std::this_thread::sleep_for(800ms);
  Shown later = look("sd-opened-later");
  EXPECT_GT(later.main, playing.main);
  EXPECT_GT(later.sub, playing.sub);

  std::string script = player_->http("/take2.html").body;
  EXPECT_NE(script.find("haveChoose = true;"), std::string::npos) << script;
  EXPECT_NE(script.find(sd.string()), std::string::npos) << script;
  EXPECT_NE(script.find("showSDVideo = true;"), std::string::npos) << "the raw-recording view: " << script;
}

// A folder of raw recordings opened from the page's open button: the oldest plays in both
// pictures, the page's buttons and keys drive the transport, and at its end the next one
// starts.
TEST_F(Journeys, AFolderOfRawRecordingsPlaysThroughTheTransport) {
  fs::path folder = player_->files() / "trip";
  fs::create_directories(folder);
  fs::path first = folder / "morning.sd", second = folder / "noon.sd";
  writeSampleSd(first, {.firstNumber = 0, .frames = 80, .frameRate = 10});
  writeSampleSd(second, {.firstNumber = 1000, .frames = 60, .frameRate = 10, .hour = 17});
  // The listing is sorted by modification date: the morning first.
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(first, now - std::chrono::hours(2));
  fs::last_write_time(second, now - std::chrono::hours(1));
  fs::path start = player_->files() / "start.TS";
  writeSampleTs(start, 5);
  startWith(start);

  ASSERT_TRUE(clickForWindow(BTN_OPEN, "Open")) << "the page's open button opens the dialog";
  ASSERT_TRUE(chooseFolderInOpenDialog("Open", folder)) << windowTree();

  Shown playing = lookUntil("folder-playing", [](const Shown& s) { return s.main >= 5 && s.sub >= 0; });
  ASSERT_GE(playing.main, 5) << "the oldest recording of the folder plays";
  ASSERT_LT(playing.main, 1000);
  EXPECT_GE(playing.sub, 0) << "in both pictures";

  // Slower: two steps down to a quarter of the frame rate.
  pageKeys("minus");
  pageKeys("minus");
  std::this_thread::sleep_for(500ms);
  Shown slow1 = look("rate-quarter-1");
  std::this_thread::sleep_for(2000ms);
  Shown slow2 = look("rate-quarter-2");
  EXPECT_GE(slow2.main - slow1.main, 1) << "still playing";
  EXPECT_LE(slow2.main - slow1.main, 9) << "at 2.5 frames a second, not 10";

  // Pause holds both pictures.
  clickPage(BTN_PAUSE);
  std::this_thread::sleep_for(700ms);
  Shown paused = look("paused");
  std::this_thread::sleep_for(800ms);
  Shown stillPaused = look("still-paused");
  EXPECT_EQ(stillPaused.main, paused.main);
  EXPECT_EQ(stillPaused.sub, paused.sub);

  // Skip forward from the pause: a second of frames (ten) passes unseen, and playing goes
  // on after them.
  pageKeys("Right");
  Shown skipped = lookUntil("skipped", [&](const Shown& s) { return s.main != paused.main; }, 8s);
  EXPECT_GE(skipped.main - paused.main, 10) << "a skip, not the next frame";

  // Reverse play, back at the normal rate.
  pageKeys("plus");
  pageKeys("plus");
  pageKeys("r");
  Shown reversed =
      lookUntil("reverse", [&](const Shown& s) { return s.main >= 0 && s.main <= skipped.main - 3; }, 10s);
  EXPECT_LE(reversed.main, skipped.main - 3) << "reverse play goes back from " << skipped.main;

  // Play on to the end: the page starts the next recording of the list.
  clickPage(BTN_PLAY);
  Shown next = lookUntil("next-recording", [](const Shown& s) { return s.main >= 1000; }, 30s);
  EXPECT_GE(next.main, 1000) << "the next recording starts when the first ends";
  std::this_thread::sleep_for(600ms);
  Shown nextLater = look("next-recording-later");
  EXPECT_GT(nextLater.main, next.main);
  EXPECT_GE(nextLater.sub, 1000);

  // The space key pauses it.
  pageKeys("space");
  std::this_thread::sleep_for(700ms);
  Shown spaced = look("space-paused");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(look("space-still-paused").main, spaced.main);
}

// A snapshot of the playing .TS and a backup of it, each through the real save dialog and
// its success alert.
TEST_F(Journeys, ASnapshotAndABackupAreSavedThroughTheSaveDialogs) {
  fs::path ts = player_->files() / "to keep.TS";
  writeSampleTs(ts, 20);
  fs::path shots = player_->files() / "shots", backups = player_->files() / "backups";
  fs::create_directories(shots);
  fs::create_directories(backups);
  startWith(ts);
  ASSERT_TRUE(playTsInPage()) << player_->log();

  ASSERT_TRUE(clickForWindow(BTN_SNAPSHOT, "Snapshot")) << "the snapshot dialog\n" << player_->log();
  player_->shot("snapshot-dialog");
  fs::path still = shots / "still.jpg";
  ASSERT_TRUE(saveInSaveDialog("Snapshot", still)) << windowTree();
  EXPECT_TRUE(confirmAlert("Snapshot Success")) << windowTree();
  ASSERT_TRUE(fs::exists(still)) << "the snapshot is saved where the dialog said";
  std::string jpeg = readFile(still);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF") << "a JPEG picture";
  EXPECT_GT(jpeg.size(), 1000u);
  EXPECT_GT(pictureNumber(still, SAMPLE_MAIN_WIDTH, SAMPLE_MAIN_HEIGHT), 0) << "a frame of the playing video";
  EXPECT_FALSE(fs::exists(player_->documents() / "temp")) << "the pending snapshot's folder is gone";
  EXPECT_FALSE(fs::exists(player_->documents() / "Image.plist"));

  ASSERT_TRUE(clickForWindow(BTN_BACKUP, "File Backup")) << "the backup dialog\n" << player_->log();
  player_->shot("backup-dialog");
  // This time the whole path goes into the name field, without showing its folder first.
  fs::path copy = backups / "copy of drive.TS";
  ASSERT_TRUE(saveAsTypedPath("File Backup", copy)) << windowTree();
  EXPECT_TRUE(confirmAlert("File Backup Success")) << windowTree();
  ASSERT_TRUE(fs::exists(copy)) << "the backup is saved where the dialog said";
  EXPECT_TRUE(readFile(copy) == readFile(ts)) << "a byte-for-byte copy";
  EXPECT_TRUE(fs::exists(ts)) << "the recording stays";
  EXPECT_FALSE(fs::exists(player_->documents() / "vSource.plist")) << "the backup request is done";
  EXPECT_TRUE(player_->running());
}

// The page's quit button ends the program, which removes its working files first.
TEST_F(Journeys, QuitEndsTheProgramAndRemovesItsWorkingFiles) {
  fs::path ts = player_->files() / "last.TS";
  writeSampleTs(ts, 5);
  startWith(ts);

  // Working files as a session leaves them: a pending snapshot, a backup request, the
  // dialogs' folder record and the selection script.
  const fs::path documents = player_->documents();
  player_->http("/clear.html");
  player_->http("/save.html?pic=/9j/4AAQSkZJRgABAQAAAQABAAD");
  player_->http("/save.html?pic=end");
  player_->http("/copyTSFile.html?log=src" + ts.string());
  writeFile(documents / "DirPath.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<array>\n\t<string>" +
                player_->files().string() + "</string>\n</array>\n</plist>\n");
  for (const char* name : {"select0925.js", "Image.plist", "vSource.plist", "DirPath.plist", "temp"})
    ASSERT_TRUE(fs::exists(documents / name)) << name;

  retryUntil([&] { clickPage(BTN_QUIT); }, [&] { return !player_->running(); }, 4, 5s);
  auto status = player_->waitForExit(10s);
  ASSERT_TRUE(status) << "the program ends";
  EXPECT_EQ(*status, 0);
  for (const char* name : {"select0925.js", "Image.plist", "vSource.plist", "DirPath.plist", "temp"})
    EXPECT_FALSE(fs::exists(documents / name)) << name << " is removed";
  EXPECT_TRUE(fs::exists(documents / "PlayerConf.js")) << "the list script stays until the next start";
}

}  // namespace
}  // namespace q58::e2e
