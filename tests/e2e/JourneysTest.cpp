// Journeys through the real q58player on an X server (run by own-display.sh), driven as a
// user drives it: the start alert and the GTK dialogs with xdotool, the page with its
// keyboard shortcuts and its buttons (clicked where the page lays them out in the
// 1280x800 window). Screenshots of every step stay in the build folder's artifacts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CardImage.h"
#include "E2e.h"

namespace q58::e2e {
namespace {

// Centres of page buttons (web/page3.html ids) as Chromium lays the page out at the
// window's size: play, pause, snapshot and backup in the transport bar under the main
// picture, open and quit at the right of the top bar. A button added beside them moves them.
struct PageButton {
  const char* id;
  int x, y;
};
constexpr PageButton BTN_PLAY{"btn-play", 429, 480};
constexpr PageButton BTN_PAUSE{"btn-pause", 497, 480};
constexpr PageButton BTN_SNAPSHOT{"btn-snapshot", 1189, 480};
constexpr PageButton BTN_BACKUP{"btn-backup", 1227, 480};
constexpr PageButton BTN_OPEN{"btn-open", 1090, 28};
constexpr PageButton BTN_SETTINGS{"btn-settings", 1128, 28};
constexpr PageButton BTN_QUIT{"btn-quit", 1242, 28};
// The evidence button in the now-playing card, while a recording plays.
constexpr PageButton BTN_EVIDENCE{"btn-evidence", 1220, 406};
// The first event's row at the foot of the recording list, when the list shows one
// event: its play button and its "Export event" button.
constexpr PageButton EVENT_PLAY{"event-play", 80, 772};
constexpr PageButton EVENT_EXPORT{"event-export", 238, 772};

// The seek bar of the transport bar, between the position and length texts: where its
// thumb's centre stands at the start and at the end (the bar's ends less half the 14 px
// thumb), and its middle line.
struct SeekBar {
  int left, right, y;
};
constexpr SeekBar SEEK_BAR{688, 994, 480};

// Regions of the page below the transport bar.
constexpr Rect MAP_AREA{336, 600, 616, 170};  // the map, below its zoom buttons
constexpr Rect TELEMETRY_PANEL{990, 560, 264, 150};
// The recording list at the left, below its heading.
constexpr Rect UNIT_LIST{20, 120, 260, 300};
// Entries of the list: the first one (the card's entry), and the first unit of a card's
// list, under its trip's title (a line of the trip's figures may come under the title
// later, which moves the entry down by less than half its height).
constexpr PageButton FIRST_ENTRY{"rec-0", 150, 126};
constexpr PageButton FIRST_UNIT_ENTRY{"rec-0", 150, 186};
// Where the loading indicator's caption would show its lower half: between the main
// picture and the transport bar, where nothing else of the page is white.
constexpr Rect LOADING_CAPTION{600, 442, 280, 9};
// The settings panel under its top-bar button, its "Shocks above" box and its Save button.
constexpr Rect SETTINGS_PANEL{900, 72, 360, 280};
constexpr PageButton SHOCK_BOX{"set-shock-on", 920, 226};
constexpr PageButton SETTINGS_SAVE{"btn-settings-save", 1155, 334};

// Pixels of an area of a screenshot that are near white.
int whiteIn(const fs::path& png, const Rect& area) {
  const Pixels pixels = readPixels(png, area);
  int count = 0;
  for (size_t i = 0; i + 2 < pixels.rgb.size(); i += 3)
    if (pixels.rgb[i] > 225 && pixels.rgb[i + 1] > 225 && pixels.rgb[i + 2] > 225) ++count;
  return count;
}

// The share of an area's pixels that are bright (a white box, white fields).
double brightShare(const Pixels& pixels) {
  if (pixels.empty()) return 1.0;
  int bright = 0;
  for (size_t i = 0; i + 2 < pixels.rgb.size(); i += 3)
    if (pixels.rgb[i] > 200 && pixels.rgb[i + 1] > 200 && pixels.rgb[i + 2] > 200) ++bright;
  return static_cast<double>(bright) / static_cast<double>(pixels.rgb.size() / 3);
}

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

// Ten seconds of a card recording at ten pictures a second, a key frame a second, its
// pictures numbered from firstNumber, its fixes from 16:30:second.
SampleRecording tenSeconds(int firstNumber, int second) {
  return SampleRecording{
      .firstNumber = firstNumber, .frames = 100, .frameRate = 10, .hour = 16, .minute = 30, .second = second};
}

class Journeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("DISPLAY").empty()) << "run by tests/e2e/own-display.sh";
    player_ = std::make_unique<PlayerSession>(PlayerSession::Options{"journey-" + testName(), {}});
  }

  void TearDown() override {
    player_->stop();
    card_.reset();
    EXPECT_EQ(player_->sanitizerReports(), "");
  }

  // Starts the player, goes through the no-card alert and picks file in the start dialog.
  void startWith(const fs::path& file) {
    ASSERT_TRUE(player_->start()) << player_->failure();
    auto alert = waitForWindow(exactly("Wayglint Mac Player"), 60s);
    ASSERT_TRUE(alert) << windowTree() << player_->log();
    player_->shot("no-card-alert");
    ASSERT_TRUE(player_->startWithChosenFile(file)) << windowTree() << player_->log();
    mainWindow_ = waitForWindow(exactly("Q58 Player"), 30s).value_or("");
    ASSERT_FALSE(mainWindow_.empty());
    waitForPage();
  }

  // The first page and the main page's list spin while they wait; the page is up, with its
  // list, once the window stays still.
  void waitForPage() { waitForStillWindow(mainWindow_, 60s, std::nullopt, 1s); }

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
                  std::chrono::milliseconds timeout = 60s) {
    Shown shown;
    waitFor(
        [&] {
          shown = look(label);
          return wanted(shown);
        },
        timeout, 100ms);
    return shown;
  }

  // Waits until the main picture has shown one number for a second (longer than a frame
  // at the slowest rate the journeys use): the player has taken a pause. The last look.
  Shown lookUntilPaused(const std::string& label) {
    Shown shown;
    auto since = std::chrono::steady_clock::now();
    int last = -2;
    waitFor(
        [&] {
          shown = look(label);
          auto now = std::chrono::steady_clock::now();
          if (shown.main != last) {
            last = shown.main;
            since = now;
          }
          return shown.main >= 0 && now - since >= 1s;
        },
        30s, 100ms);
    return shown;
  }

  // True when the pictures show paused's numbers throughout span.
  bool staysPaused(const Shown& paused, const std::string& label, std::chrono::milliseconds span = 1500ms) {
    return holdsFor(
        [&] {
          Shown now = look(label);
          return now.main == paused.main && now.sub == paused.sub;
        },
        span);
  }

  // Acts, then waits a while for the effect; again when it did not come (the page may
  // still be loading its list or its scripts when the first key or click arrives).
  static bool retryUntil(const std::function<void()>& act, const std::function<bool()>& effect, int attempts = 5,
                         std::chrono::milliseconds each = 10s) {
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
        [&] { return !windowsTitled(exactly(title)).empty(); }, 4, 15s);
  }

  // Waits for the alert whose title contains text and presses its one button.
  bool confirmAlert(const std::string& text) {
    auto alert = waitForWindow(text, 30s);
    if (!alert) return false;
    player_->shot("alert");
    clickAlertButton(*alert, 0, 1);
    return waitForNoWindow(text, 30s);
  }

  // Clicks the seek bar at a share of its length until the player's position answer
  // changes; that answer, empty when it never did.
  std::string clickSeekBar(double fraction) {
    auto position = [&] { return player_->http("/position_sd_player.html").body; };
    const std::string before = position();
    std::string after;
    const bool moved = retryUntil(
        [&] {
          click(SEEK_BAR.left + static_cast<int>(fraction * (SEEK_BAR.right - SEEK_BAR.left)), SEEK_BAR.y);
          runTool({"xdotool", "mousemove", "700", "20"});
        },
        [&] { return (after = position()) != before; });
    return moved ? after : std::string();
  }

  // Stands image in for the card, starts with the card's entry and opens it until the
  // list names unit lastUnit of the chunk file; conf: the list read's PlayerConf.js.
  // Skips the journey when no card device can be had.
  void openCard(const fs::path& image, int lastUnit, std::string& conf) {
    card_ = std::make_unique<CardDevice>(image);
    if (!card_->unavailable().empty()) GTEST_SKIP() << "no card device for this journey: " << card_->unavailable();
    fs::path entry = player_->files() / "ReadUnpartitionedSpace.sd";
    writeFile(entry, "");
    startWith(entry);
    if (HasFatalFailure()) return;
    const std::string unit = (player_->documents() / "tmpVideo.sd").string() + "?" + std::to_string(lastUnit);
    ASSERT_TRUE(retryUntil([&] { pageKeys("Return"); },
                           [&] {
                             conf = player_->http("/conf.html").body;
                             return conf.find(unit) != std::string::npos;
                           },
                           3, 30s))
        << conf << player_->log();
  }

  std::unique_ptr<PlayerSession> player_;
  std::unique_ptr<CardDevice> card_;
  std::string mainWindow_;
};

// Start without a card, pick a .TS in the alert's dialog, play it in the page: its video
// runs, the page asks the program for the telemetry, and the map and panel follow.
TEST_F(Journeys, ATsRecordingFromTheStartDialogPlaysInThePageWithItsMap) {
  fs::path ts = player_->files() / "drive one.TS";
  writeSampleTs(ts, 40);
  startWith(ts);
  Shown idle = look("ts-listed");
  EXPECT_FALSE(extractorRunning()) << "no extractor before the page plays";

  // Return plays the selected recording; the page's "/open.html" starts the extractor.
  ASSERT_TRUE(playTsInPage()) << player_->log();

  Pixels idlePanel = readPixels(idle.png, TELEMETRY_PANEL);
  Shown first = lookUntil("ts-playing-1", [&](const Shown& now) {
    return readPixels(now.png, TELEMETRY_PANEL).changed(idlePanel) > 200;
  });
  // Two seconds of the video later, past the next telemetry records.
  Shown second = lookUntil("ts-playing-2", [&](const Shown& now) {
    return now.main >= first.main + 20 &&
           readPixels(first.png, TELEMETRY_PANEL).changed(readPixels(now.png, TELEMETRY_PANEL)) > 20 &&
           readPixels(first.png, MAP_AREA).changed(readPixels(now.png, MAP_AREA)) > 20;
  });

  EXPECT_GE(first.main, 0) << "the page shows the video";
  EXPECT_GT(second.main, first.main) << "and it runs";
  EXPECT_GT(readPixels(first.png, TELEMETRY_PANEL).changed(idlePanel), 200) << "the panel shows a fix";
  EXPECT_GT(readPixels(first.png, TELEMETRY_PANEL).changed(readPixels(second.png, TELEMETRY_PANEL)), 20)
      << "the panel follows the playing position (\"/next.html\")";
  EXPECT_GT(readPixels(first.png, MAP_AREA).changed(readPixels(second.png, MAP_AREA)), 20) << "the map moves";
}

// A folder of .TS files of one drive: the oldest plays in the page's video, and at its end
// the next one, loaded ahead in a second video element, plays on by itself.
TEST_F(Journeys, AFolderOfTsFilesPlaysOnFromOneFileIntoTheNext) {
  fs::path folder = player_->files() / "ts drive";
  fs::create_directories(folder);
  fs::path first = folder / "first.TS", second = folder / "second.TS";
  writeSampleTs(first, 3);   // pictures 0 to 29
  writeSampleTs(second, 8);  // pictures 0 to 79
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(first, now - std::chrono::hours(1));
  fs::last_write_time(second, now - std::chrono::hours(2));
  fs::path start = player_->files() / "start.TS";
  writeSampleTs(start, 5);
  startWith(start);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(clickForWindow(BTN_OPEN, "Open")) << "the page's open button opens the dialog";
  ASSERT_TRUE(chooseFolderInOpenDialog("Open", folder)) << windowTree();
  // The folder's oldest file is the open dialog's choice: it plays with the play button.
  ASSERT_TRUE(retryUntil([&] { clickPage(BTN_PLAY); },
                         [&] {
                           const Shown s = look("ts-drive-first");
                           return s.main >= 2 && s.main < 25;
                         },
                         3, 20s))
      << player_->log();
  // Past the first file's 30 pictures: the second plays on without a key or a click.
  const Shown on = lookUntil("ts-drive-second", [](const Shown& s) { return s.main >= 35; }, 60s);
  EXPECT_GE(on.main, 35) << "the second file plays on after the first";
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
  writeSampleSd(sd, {.firstNumber = 500, .frames = 400, .frameRate = 10});
  startWith(ts);

  HttpReply take = player_->http("/take.html");  // what the page's open button sends
  ASSERT_EQ(take.status, 200);
  ASSERT_TRUE(waitForWindow(exactly("Open"), 30s)) << "the open dialog";
  player_->shot("open-dialog");
  ASSERT_TRUE(chooseInOpenDialog("Open", sd)) << windowTree();

  Shown playing = lookUntil("sd-opened", [](const Shown& now) { return now.main >= 500 && now.sub >= 500; });
  ASSERT_GE(playing.main, 500) << "the chosen recording plays";
  Shown later = lookUntil("sd-opened-later",
                          [&](const Shown& now) { return now.main > playing.main && now.sub > playing.sub; });
  EXPECT_GT(later.main, playing.main);
  EXPECT_GT(later.sub, playing.sub);

  std::string script = player_->http("/take2.html").body;
  EXPECT_NE(script.find("haveChoose = true;"), std::string::npos) << script;
  EXPECT_NE(script.find(sd.string()), std::string::npos) << script;
  EXPECT_NE(script.find("showSDVideo = true;"), std::string::npos) << "the raw-recording view: " << script;
}

// A raw recording with a timeline: a click on the page's seek bar jumps to the key frame
// at or before that time, and both pictures show the picture of that time.
TEST_F(Journeys, TheTimelineOfARawRecordingSeeksBothPictures) {
  fs::path ts = player_->files() / "first.TS";
  fs::path sd = player_->files() / "long drive.sd";
  writeSampleTs(ts, 5);
  // Two minutes, a key frame a second: long enough not to end before the seeks on a loaded
  // machine (a recording that has ended seeks no more).
  constexpr double LENGTH = 120;
  writeSampleSd(sd, {.firstNumber = 0, .frames = static_cast<int>(LENGTH * 10), .frameRate = 10});
  startWith(ts);
  // Opened from the page, so that the page follows the raw recording with its timeline.
  ASSERT_TRUE(clickForWindow(BTN_OPEN, "Open")) << "the page's open button opens the dialog";
  ASSERT_TRUE(chooseInOpenDialog("Open", sd)) << windowTree();
  ASSERT_GE(lookUntil("timeline-playing", [](const Shown& s) { return s.main >= 3 && s.sub >= 3; }).main, 3);

  auto position = [&] { return player_->http("/position_sd_player.html").body; };
  auto playing = [&](bool yes) {
    return position().find(yes ? "\"playing\":true" : "\"playing\":false") != std::string::npos;
  };
  // Paused, the pictures stay on what a seek shows. The page may still be loading its
  // scripts when the first click comes: click again until the player has paused.
  ASSERT_TRUE(retryUntil([&] { clickPage(BTN_PAUSE); }, [&] { return playing(false); })) << position();

  int key = -1;
  for (double fraction : {0.72, 0.31}) {
    SCOPED_TRACE(fraction);
    const std::string after = clickSeekBar(fraction);
    ASSERT_FALSE(after.empty()) << "a seek at " << fraction;
    // The position is the key frame's time; its pictures carry its number.
    const double seconds = std::atof(after.c_str() + after.find("\"position\":") + 11);
    key = static_cast<int>(std::lround(seconds * 10));
    EXPECT_EQ(key % 10, 0) << after;
    // Three pixels of the bar either way (the thumb's exact ends differ a little between
    // browsers), and the key frame is up to a second before.
    const double perPixel = LENGTH / (SEEK_BAR.right - SEEK_BAR.left);
    EXPECT_NEAR(seconds, fraction * LENGTH, 3 * perPixel + 1.0) << after;
    EXPECT_NE(after.find("\"playing\":false"), std::string::npos) << "a paused player stays paused: " << after;
    Shown shown = lookUntil("timeline-seek", [&](const Shown& s) { return s.main == key && s.sub == key; });
    EXPECT_EQ(shown.main, key);
    EXPECT_EQ(shown.sub, key);
  }

  // Play goes on from there.
  ASSERT_TRUE(retryUntil([&] { clickPage(BTN_PLAY); }, [&] { return playing(true); })) << position();
  Shown later = lookUntil("timeline-plays-on", [&](const Shown& s) { return s.main > key; });
  EXPECT_GT(later.main, key);
  EXPECT_LT(later.main, key + 60);
}

// A folder of raw recordings opened from the page's open button: the oldest plays in both
// pictures, the page's buttons and keys drive the transport, and at its end the next one
// starts.
TEST_F(Journeys, AFolderOfRawRecordingsPlaysThroughTheTransport) {
  fs::path folder = player_->files() / "trip";
  fs::create_directories(folder);
  fs::path first = folder / "morning.sd", second = folder / "noon.sd";
  writeSampleSd(first, {.firstNumber = 0, .frames = 300, .frameRate = 10});
  // Recorded half a minute after the first one ends: one drive, whatever the files' dates.
  writeSampleSd(second, {.firstNumber = 1000, .frames = 100, .frameRate = 10, .minute = 31});
  // The listing is sorted by the recordings' own time, not by modification date: the
  // morning first, though its file is the newer.
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(first, now - std::chrono::hours(1));
  fs::last_write_time(second, now - std::chrono::hours(2));
  fs::path start = player_->files() / "start.TS";
  writeSampleTs(start, 5);
  startWith(start);

  ASSERT_TRUE(clickForWindow(BTN_OPEN, "Open")) << "the page's open button opens the dialog";
  ASSERT_TRUE(chooseFolderInOpenDialog("Open", folder)) << windowTree();

  Shown playing = lookUntil("folder-playing", [](const Shown& s) { return s.main >= 5 && s.sub >= 0; });
  ASSERT_GE(playing.main, 5) << "the oldest recording of the folder plays";
  ASSERT_LT(playing.main, 1000);
  EXPECT_GE(playing.sub, 0) << "in both pictures";

  // Slower: two steps down to a quarter of the frame rate. The player paces frames at
  // the rate or slower, never faster, so the time five frames take from one look to a
  // later one tells the rate however loaded the machine is: at least 1.6 s at 2.5 frames
  // a second (four whole frame times), about half a second at 10. Measured until the rate
  // has reached the player.
  pageKeys("minus");
  pageKeys("minus");
  double slowest = 0;
  bool slow = waitFor(
      [&] {
        auto began = std::chrono::steady_clock::now();
        Shown from = look("rate-quarter-1");
        Shown to = lookUntil("rate-quarter-2", [&](const Shown& s) { return s.main >= from.main + 5; }, 30s);
        if (from.main < 0 || to.main < from.main + 5) return false;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        double perFrame = seconds / (to.main - from.main - 1);
        slowest = std::max(slowest, perFrame);
        return perFrame >= 0.4;
      },
      60s, 0ms);
  EXPECT_TRUE(slow) << "at 2.5 frames a second, not 10: at most " << slowest << " s a frame";

  // Pause holds both pictures.
  clickPage(BTN_PAUSE);
  Shown paused = lookUntilPaused("paused");
  EXPECT_TRUE(staysPaused(paused, "still-paused"));

  // Skip forward from the pause: a second of frames (ten) passes unseen, and playing goes
  // on after them.
  pageKeys("Right");
  Shown skipped = lookUntil("skipped", [&](const Shown& s) { return s.main != paused.main; }, 30s);
  EXPECT_GE(skipped.main - paused.main, 10) << "a skip, not the next frame";

  // Reverse play, back at the normal rate.
  pageKeys("plus");
  pageKeys("plus");
  pageKeys("r");
  Shown reversed =
      lookUntil("reverse", [&](const Shown& s) { return s.main >= 0 && s.main <= skipped.main - 3; }, 30s);
  EXPECT_LE(reversed.main, skipped.main - 3) << "reverse play goes back from " << skipped.main;

  // Play on to the end: the page starts the next recording of the list.
  clickPage(BTN_PLAY);
  Shown next = lookUntil("next-recording", [](const Shown& s) { return s.main >= 1000; }, 120s);
  EXPECT_GE(next.main, 1000) << "the next recording starts when the first ends";
  Shown nextLater = lookUntil("next-recording-later",
                              [&](const Shown& s) { return s.main > next.main && s.sub >= 1000; });
  EXPECT_GT(nextLater.main, next.main);
  EXPECT_GE(nextLater.sub, 1000);

  // The space key pauses it.
  pageKeys("space");
  Shown spaced = lookUntilPaused("space-paused");
  EXPECT_TRUE(staysPaused(spaced, "space-still-paused"));
}

// A snapshot of the playing .TS and a backup of it, each through the real save dialog and
// its success alert.
TEST_F(Journeys, ASnapshotAndABackupAreSavedThroughTheSaveDialogs) {
  fs::path ts = player_->files() / "to keep.TS";
  writeSampleTs(ts, 40);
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

// A camera card in the raw layout, read through the card device: its entry lists the card's
// units, trips begin at their start marks, and a unit plays in both pictures with its place
// on the map. A card image stands in for the device.
TEST_F(Journeys, TheCardsUnitsAreListedAtTheirStartMarksAndOnePlaysWithItsPlaceOnTheMap) {
  // Three recordings of 40 s, a unit each: a trip of two units from 16:30, an empty slot,
  // a trip from 17:00. Frames carry their unit's numbers: 0..., 1000..., 2000...
  fs::path image = player_->files() / "card.img";
  auto unit = [](int firstNumber, int hour, int minute, int second) {
    return SampleRecording{
        .firstNumber = firstNumber, .frames = 400, .frameRate = 10, .hour = hour, .minute = minute, .second = second};
  };
  writeSampleCard(image, {{unit(0, 16, 30, 0), true},
                          {unit(1000, 16, 30, 40), false},
                          {.recording = {}, .recordStart = false, .empty = true},
                          {unit(2000, 17, 0, 0), true}});
  auto ofUnit25 = [](int number) { return number >= 1000 && number < 2000; };
  card_ = std::make_unique<CardDevice>(image);
  if (!card_->unavailable().empty()) GTEST_SKIP() << "no card device for this journey: " << card_->unavailable();

  // The card's entry. Discovery lists it for a mounted FAT card with a "setting" folder,
  // which a test machine cannot mount; the start dialog takes the same entry by its name.
  fs::path entry = player_->files() / "ReadUnpartitionedSpace.sd";
  writeFile(entry, "");
  startWith(entry);
  Shown before = look("card-entry");

  // Opening the entry reads the card's mark table and lists every data unit.
  const std::string chunk = (player_->documents() / "tmpVideo.sd").string();
  std::string conf;
  ASSERT_TRUE(retryUntil([&] { pageKeys("Return"); },
                         [&] {
                           conf = player_->http("/conf.html").body;
                           return conf.find(chunk + "?26") != std::string::npos;
                         },
                         3, 30s))
      << conf << player_->log();
  EXPECT_NE(conf.find("ts_display = [\"+ 2014/05/01 16:30:00\", \"2014/05/01 16:30:40\", "
                      "\"+ 2014/05/01 17:00:00\"];"),
            std::string::npos)
      << "two trips, each from its start mark: " << conf;
  EXPECT_NE(conf.find("ts_path = [\"" + chunk + "?24\", \"" + chunk + "?25\", \"" + chunk + "?26\"];"),
            std::string::npos)
      << conf;
  // (The window's loading indicator stays up until a unit plays: the list is what to
  // wait for.)
  Pixels entryList = readPixels(before.png, UNIT_LIST);
  Shown listed = lookUntil("card-listed", [&](const Shown& now) {
    return readPixels(now.png, UNIT_LIST).changed(entryList) > 500;
  });
  EXPECT_GT(readPixels(listed.png, UNIT_LIST).changed(entryList), 500)
      << "the page shows the card's list in place of its entry";

  // The second unit of the first trip: down one, and play it.
  pageKeys("Down");
  ASSERT_TRUE(retryUntil([&] { pageKeys("Return"); },
                         [&] {
                           Shown now = look("unit-starting");
                           return ofUnit25(now.main) && ofUnit25(now.sub);
                         },
                         3, 30s))
      << "unit 25 plays in both pictures\n"
      << player_->log();
  EXPECT_EQ(fs::file_size(chunk), fixtures::CARD_IMAGE_UNIT_SIZE) << "one unit copied from the card";

  // The fix is the unit's own: its sentences start at 16:30:40 (shown in UTC, English),
  // those of the units beside it at 16:30:00 and 17:00:00.
  std::string gps;
  EXPECT_TRUE(waitFor(
      [&] {
        gps = player_->http("/sd_player_GPS.html").body;
        return gps.find("<speed>48</speed>") != std::string::npos;
      },
      30s))
      << gps;
  EXPECT_TRUE(gps.find("<time>4:30:4") != std::string::npos || gps.find("<time>4:30:5") != std::string::npos ||
              gps.find("<time>4:31:") != std::string::npos)
      << "the fix of unit 25: " << gps;

  // Its position reaches the map and the panel, and they follow it.
  Pixels idleMap = readPixels(listed.png, MAP_AREA), idlePanel = readPixels(listed.png, TELEMETRY_PANEL);
  Shown placed = lookUntil("unit-on-map", [&](const Shown& now) {
    return readPixels(now.png, MAP_AREA).changed(idleMap) > 50 &&
           readPixels(now.png, TELEMETRY_PANEL).changed(idlePanel) > 200;
  });
  EXPECT_GT(readPixels(placed.png, MAP_AREA).changed(idleMap), 50) << "the map shows the unit's place";
  EXPECT_GT(readPixels(placed.png, TELEMETRY_PANEL).changed(idlePanel), 200) << "the panel shows its fix";
  Shown moved = lookUntil("unit-moving-on-map", [&](const Shown& now) {
    return now.main >= placed.main + 20 &&
           readPixels(now.png, TELEMETRY_PANEL).changed(readPixels(placed.png, TELEMETRY_PANEL)) > 20;
  });
  EXPECT_GE(moved.main, placed.main + 20) << "the unit plays on";
  EXPECT_GT(readPixels(moved.png, TELEMETRY_PANEL).changed(readPixels(placed.png, TELEMETRY_PANEL)), 20)
      << "the panel follows the playing recording";
  EXPECT_TRUE(player_->running());
}

// A recording of two card units is one trip in the window: it plays from the first unit
// into the second by itself, with no restart from the page, and the timeline, which spans
// the trip, seeks into either unit.
TEST_F(Journeys, ACardTripPlaysOnIntoItsNextUnitAndItsTimelineSeeksAcrossThem) {
  // A trip of two 10 s units from 16:30:00, then a recording of its own. Frames carry
  // their unit's numbers: 0..99, 1000..1099, 2000...; a key frame a second.
  fs::path image = player_->files() / "card.img";
  writeSampleCard(image, {{tenSeconds(0, 0), true}, {tenSeconds(1000, 10), false}, {tenSeconds(2000, 40), true}});
  auto ofFirst = [](int number) { return number >= 0 && number < 100; };
  auto ofSecond = [](int number) { return number >= 1000 && number < 1100; };
  std::string conf;
  openCard(image, 26, conf);
  if (IsSkipped() || HasFatalFailure()) return;

  // The trip's first unit, the list's first entry.
  auto position = [&] { return player_->http("/position_sd_player.html").body; };
  ASSERT_TRUE(retryUntil([&] { pageKeys("Return"); },
                         [&] {
                           Shown now = look("trip-starting");
                           return ofFirst(now.main) && ofFirst(now.sub);
                         },
                         3, 30s))
      << player_->log();

  // It plays on into the second unit, both pictures, the player in the trip's member 1.
  Shown crossed = lookUntil(
      "trip-crossed", [&](const Shown& s) { return ofSecond(s.main) && ofSecond(s.sub); }, 90s);
  ASSERT_TRUE(ofSecond(crossed.main) && ofSecond(crossed.sub)) << position() << player_->log();
  EXPECT_NE(position().find(R"("member":1})"), std::string::npos) << position();
  EXPECT_EQ(player_->log().find("VideoEnd_start_sdPath"), std::string::npos)
      << "the page restarted nothing: the player went on by itself";

  auto playing = [&](bool yes) {
    return position().find(yes ? "\"playing\":true" : "\"playing\":false") != std::string::npos;
  };
  ASSERT_TRUE(retryUntil([&] { clickPage(BTN_PAUSE); }, [&] { return playing(false); })) << position();

  // The seek bar spans the trip's 20 s: a quarter in is the first unit, three quarters
  // the second. A seek lands on the key frame at or before the time.
  constexpr double LENGTH = 20;
  const double perPixel = LENGTH / (SEEK_BAR.right - SEEK_BAR.left);
  for (const double fraction : {0.25, 0.75}) {
    SCOPED_TRACE(fraction);
    const std::string after = clickSeekBar(fraction);
    ASSERT_FALSE(after.empty()) << "a seek at " << fraction;
    const std::string key = R"("trip":{"position":)";
    ASSERT_NE(after.find(key), std::string::npos) << after;
    const double tripSeconds = std::atof(after.c_str() + after.find(key) + key.size());
    EXPECT_NEAR(tripSeconds, fraction * LENGTH, 3 * perPixel + 1.0) << after;
    const bool inSecond = fraction > 0.5;
    EXPECT_NE(after.find(inSecond ? R"("member":1})" : R"("member":0})"), std::string::npos) << after;
    Shown shown = lookUntil("trip-seek", [&](const Shown& s) {
      return s.main == s.sub && (inSecond ? ofSecond(s.main) : ofFirst(s.main)) && s.main % 10 == 0;
    });
    EXPECT_TRUE(inSecond ? ofSecond(shown.main) : ofFirst(shown.main)) << shown.main;
    EXPECT_NEAR(shown.main % 1000, tripSeconds * 10 - (inSecond ? 100 : 0), 1) << after;
  }
  EXPECT_TRUE(player_->running());
}

// A newcomer with a mouse: a click on "Camera card" reads the card, a click on a unit plays
// it. The loading indicator is up only while the card or the unit is read, and listBtn,
// which is switched with it, never stays over the list.
TEST_F(Journeys, WithTheMouseAloneTheCardIsReadAndAUnitPlays) {
  fs::path image = player_->files() / "card.img";
  writeSampleCard(image, {{tenSeconds(0, 0), true}, {tenSeconds(1000, 30), true}, {tenSeconds(2000, 50), true}});
  auto ofUnit = [](int number, int unit) { return number >= 1000 * unit && number < 1000 * unit + 100; };
  card_ = std::make_unique<CardDevice>(image);
  if (!card_->unavailable().empty()) GTEST_SKIP() << "no card device for this journey: " << card_->unavailable();
  fs::path entry = player_->files() / "ReadUnpartitionedSpace.sd";
  writeFile(entry, "");
  startWith(entry);
  if (HasFatalFailure()) return;
  const Shown before = look("card-entry");
  EXPECT_EQ(whiteIn(before.png, LOADING_CAPTION), 0) << "no indicator before anything is read";

  // The list's one entry, "Camera card".
  const std::string chunk = (player_->documents() / "tmpVideo.sd").string();
  std::string conf;
  ASSERT_TRUE(retryUntil([&] { clickPage(FIRST_ENTRY); },
                         [&] {
                           conf = player_->http("/conf.html").body;
                           return conf.find(chunk + "?26") != std::string::npos;
                         },
                         3, 30s))
      << conf << player_->log();
  const Pixels entryList = readPixels(before.png, UNIT_LIST);
  const Shown listed = lookUntil("card-listed", [&](const Shown& now) {
    return readPixels(now.png, UNIT_LIST).changed(entryList) > 500 && whiteIn(now.png, LOADING_CAPTION) == 0;
  });
  EXPECT_EQ(whiteIn(listed.png, LOADING_CAPTION), 0) << "the indicator is gone once the list is there";

  // The unit of 16:30:00, a trip of its own: the list shows its title over it.
  Shown playing;
  retryUntil([&] { clickPage(FIRST_UNIT_ENTRY); },
             [&] {
               playing = look("unit-clicked");
               return ofUnit(playing.main, 0) && ofUnit(playing.sub, 0);
             },
             3, 30s);
  ASSERT_TRUE(ofUnit(playing.main, 0) && ofUnit(playing.sub, 0))
      << "the clicked unit plays in both pictures: " << playing.main << " " << playing.sub << "\n"
      << player_->log();
  EXPECT_EQ(whiteIn(playing.png, LOADING_CAPTION), 0) << "and the indicator is gone with its first picture";
  Shown later = lookUntil("unit-plays-on", [&](const Shown& s) { return s.main >= playing.main + 10; });
  EXPECT_GE(later.main, playing.main + 10) << "it plays on";
  EXPECT_TRUE(player_->running());
}

// The settings panel opens over the sub picture: while it is open the picture buttons step
// aside, so the panel is seen whole, its fields can be read and used, and the pictures come
// back when it closes.
TEST_F(Journeys, TheSettingsOpenWholeOverThePicturesAndWork) {
  fs::path ts = player_->files() / "first.TS";
  fs::path sd = player_->files() / "drive.sd";
  writeSampleTs(ts, 5);
  writeSampleSd(sd, {.firstNumber = 0, .frames = 1200, .frameRate = 10});
  startWith(ts);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(clickForWindow(BTN_OPEN, "Open"));
  ASSERT_TRUE(chooseInOpenDialog("Open", sd)) << windowTree();
  ASSERT_GE(lookUntil("pictures", [](const Shown& s) { return s.main >= 3 && s.sub >= 3; }).main, 3);

  // Open: the panel shows over where the sub picture was, light text on its dark fields.
  ASSERT_TRUE(retryUntil([&] { clickPage(BTN_SETTINGS); }, [&] { return look("settings-open").sub < 0; }, 3, 15s))
      << "the sub picture steps aside for the panel";
  const Pixels panel = readPixels(player_->shot("settings-whole"), SETTINGS_PANEL);
  EXPECT_GT(panel.spread(), 20) << "the panel's texts and fields show, not a picture or a blank box";
  EXPECT_LT(brightShare(panel), 0.2) << "dark fields with light text, never white on white";

  // It works: shocks switched off with the mouse, and saved.
  clickPage(SHOCK_BOX);
  clickPage(SETTINGS_SAVE);
  EXPECT_TRUE(waitFor(
      [&] { return player_->http("/settings.html").body.find(R"("shock":{"on":false)") != std::string::npos; }, 15s))
      << player_->http("/settings.html").body;
  // Saved, the panel closes and the pictures are back.
  Shown back = lookUntil("settings-closed", [](const Shown& s) { return s.main >= 0 && s.sub >= 0; });
  EXPECT_GE(back.sub, 0) << "the sub picture is back once the panel has closed";
}

// The keys of other players: the arrows seek 5 s and Shift+arrows 30 s, and a paused
// recording stays paused (never reverse play); Home goes to the start; f and a double
// click on the pictures put the window in full screen, Esc takes it out.
TEST_F(Journeys, TheArrowsSeekAndKeepThePause) {
  fs::path ts = player_->files() / "first.TS";
  fs::path sd = player_->files() / "drive.sd";
  writeSampleTs(ts, 5);
  // Two minutes, a key frame a second, picture n at n/10 s.
  writeSampleSd(sd, {.firstNumber = 0, .frames = 1200, .frameRate = 10});
  startWith(ts);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(clickForWindow(BTN_OPEN, "Open"));
  ASSERT_TRUE(chooseInOpenDialog("Open", sd)) << windowTree();
  ASSERT_GE(lookUntil("playing", [](const Shown& s) { return s.main >= 30; }).main, 30);
  auto position = [&] { return player_->http("/position_sd_player.html").body; };
  auto paused = [&] { return position().find("\"playing\":false") != std::string::npos; };
  ASSERT_TRUE(retryUntil([&] { clickPage(BTN_PAUSE); }, paused)) << position();
  const Shown still = lookUntilPaused("paused");
  ASSERT_GE(still.main, 0);

  // The key, and how many pictures it moves (a seek lands on the key frame at or before
  // its time: up to ten pictures short).
  const struct Step {
    const char* key;
    int by;
  } steps[] = {{"Right", 50}, {"shift+Right", 300}, {"Left", -50}, {"shift+Left", -300}};
  int from = still.main;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    const int want = std::max(0, from + step.by);
    pageKeys(step.key);
    const Shown moved = lookUntil("seek", [&](const Shown& s) { return s.main >= want - 10 && s.main <= want; }, 30s);
    EXPECT_TRUE(moved.main >= want - 10 && moved.main <= want) << "from " << from << " to " << moved.main;
    EXPECT_TRUE(staysPaused(moved, "still-paused")) << "the pause stays: no play, no reverse";
    EXPECT_TRUE(paused()) << position();
    from = moved.main;
  }
  pageKeys("Home");
  const Shown start = lookUntil("home", [](const Shown& s) { return s.main >= 0 && s.main < 10; });
  EXPECT_LT(start.main, 10) << "Home goes to the start";
  EXPECT_TRUE(paused()) << position();

  // Full screen from the keyboard and from the pictures, and back with Esc. The window
  // first takes less than the screen (1280x800), so full screen shows in its frame.
  runTool({"xdotool", "windowsize", mainWindow_, "1000", "700"});
  auto sized = [&](int width, int height) {
    return waitFor(
        [&] {
          const auto frame = windowGeometry(mainWindow_);
          return frame && frame->width == width && frame->height == height;
        },
        15s);
  };
  ASSERT_TRUE(sized(1000, 700));
  pageKeys("f");
  EXPECT_TRUE(sized(1280, 800)) << "f: full screen";
  pageKeys("Escape");
  EXPECT_TRUE(sized(1000, 700)) << "Esc: back in its frame";
  waitForStillWindow(mainWindow_, 15s);
  const Rect picture = picturesAt(1000, 700).main;
  runTool({"xdotool", "mousemove", std::to_string(picture.x + picture.width / 2),
           std::to_string(picture.y + picture.height / 2), "click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_TRUE(sized(1280, 800)) << "a double click on the picture: full screen";
  pageKeys("Escape");
  EXPECT_TRUE(sized(1000, 700)) << "Esc: back in its frame";
  EXPECT_TRUE(player_->running());
}

// After a power cut the camera has written a unit its mark table never listed: the card's
// list shows it after the others with its own time, and it plays in both pictures.
TEST_F(Journeys, AUnitWrittenAfterTheCardsIndexIsListedAsRecoveredAndPlays) {
  fs::path image = player_->files() / "card.img";
  writeSampleCard(image, {{tenSeconds(0, 0), true}}, {tenSeconds(3000, 20)});
  auto recovered = [](int number) { return number >= 3000 && number < 3100; };
  std::string conf;
  openCard(image, 25, conf);
  if (IsSkipped() || HasFatalFailure()) return;
  // Labelled with its first fix's time (16:30:20 UTC) as the camera stamps a record time,
  // which the list shows eight hours on; the sample card's listed unit is stamped with the
  // time it shows.
  // The first fix is that of the first main page, whose last picture may lie a second on.
  EXPECT_NE(conf.find(R"(ts_display = ["+ 2014/05/01 16:30:00", "+ 2014/05/02 00:30:2)"), std::string::npos)
      << "listed after the others, a trip of its own: " << conf;

  // The list's second entry.
  pageKeys("Down");
  ASSERT_TRUE(retryUntil([&] { pageKeys("Return"); },
                         [&] {
                           Shown now = look("recovered-starting");
                           return recovered(now.main) && recovered(now.sub);
                         },
                         3, 30s))
      << "the recovered unit plays in both pictures\n"
      << player_->log();
  Shown later = lookUntil("recovered-playing", [&](const Shown& s) { return recovered(s.main) && s.main >= 3020; });
  EXPECT_GE(later.main, 3020) << "it plays on";
  // With its own fix: its sentences start at 16:30:20.
  std::string gps;
  EXPECT_TRUE(waitFor(
      [&] {
        gps = player_->http("/sd_player_GPS.html").body;
        return gps.find("<time>4:30:2") != std::string::npos;
      },
      30s))
      << gps;
  EXPECT_TRUE(player_->running());
}

// A drive with one shock among road noise: the player finds one event, lists it under the
// recordings, a click on it plays from five seconds before, and "Export event" writes the
// 30 seconds around it through the folder dialog.
TEST_F(Journeys, OneShockIsOneEventThatPlaysAndExportsItsHalfMinute) {
  fs::path ts = player_->files() / "first.TS";
  fs::path sd = player_->files() / "bumpy drive.sd";
  fs::path exports = player_->files() / "evidence";
  fs::create_directories(exports);
  writeSampleTs(ts, 5);
  // A minute at ten pictures a second, a key frame a second; the shock at 30 s.
  writeSampleSd(sd, {.firstNumber = 0, .frames = 600, .frameRate = 10, .roadNoiseG = 0.2, .shockG = 1.0,
                     .shocksAtMs = {30000}});
  startWith(ts);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(clickForWindow(BTN_OPEN, "Open")) << "the page's open button opens the dialog";
  ASSERT_TRUE(chooseInOpenDialog("Open", sd)) << windowTree();
  ASSERT_GE(lookUntil("events-playing", [](const Shown& s) { return s.main >= 3; }).main, 3);

  auto position = [&] { return player_->http("/position_sd_player.html").body; };
  ASSERT_TRUE(retryUntil([&] { clickPage(BTN_PAUSE); }, [&] { return position().find("\"playing\":false") != std::string::npos; }))
      << position();

  // One event: the shock, near 30 s; the road noise makes none.
  std::string events;
  ASSERT_TRUE(waitFor(
      [&] {
        events = player_->http("/events.html?trip=" + urlEncode(sd.string())).body;
        return events.find("\"kind\":\"shock\"") != std::string::npos;
      },
      60s))
      << events;
  EXPECT_EQ(events.find("},{"), std::string::npos) << "one event only: " << events;
  const double at = std::atof(events.c_str() + events.find("\"time\":") + 7);
  EXPECT_NEAR(at, 30, 0.5) << events;

  // A click on it in the list plays from five seconds before: the key frame at 25 s.
  player_->shot("events-listed");
  const std::string before = position();
  ASSERT_TRUE(retryUntil([&] { clickPage(EVENT_PLAY); }, [&] { return position() != before; })) << before;
  EXPECT_NE(position().find("\"playing\":false"), std::string::npos) << "a paused player stays paused";
  Shown sought = lookUntil("event-sought", [](const Shown& s) { return s.main >= 240 && s.main <= 260; });
  EXPECT_NEAR(sought.main, 250, 10) << position();

  // "Export event": the folder dialog, then the export of 15 s either side.
  ASSERT_TRUE(clickForWindow(EVENT_EXPORT, "Export to Folder")) << windowTree();
  ASSERT_TRUE(chooseFolderInOpenDialog("Export to Folder", exports)) << windowTree();
  EXPECT_TRUE(confirmAlert("Export finished")) << windowTree() << player_->log();
  fs::path front;
  for (const auto& entry : fs::directory_iterator(exports)) {
    if (entry.path().string().ends_with("-front.mp4")) front = entry.path();
  }
  ASSERT_FALSE(front.empty()) << "the clip of the front camera";
  const std::string probe = runTool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                     front.string()});
  EXPECT_NEAR(std::atof(probe.c_str()), 30, 1.0) << probe;
}

// The evidence video of a drive, from the page's Evidence button, in the unit and zone of
// the settings: it is named by its first picture's time in that zone, with the offset.
TEST_F(Journeys, TheEvidenceButtonMakesOneVideoNamedInTheSettingsZone) {
  fs::path ts = player_->files() / "first.TS";
  fs::path sd = player_->files() / "to the insurer.sd";
  fs::path exports = player_->files() / "for the insurer";
  fs::create_directories(exports);
  writeSampleTs(ts, 5);
  writeSampleSd(sd, {.firstNumber = 0, .frames = 100, .frameRate = 10});
  startWith(ts);
  if (HasFatalFailure()) return;
  // mph, and two hours ahead of UTC, as the settings panel stores them.
  const std::string settings = player_->http("/settings.html?set=" +
      urlEncode(R"({"speedUnit":"mph","timeZone":{"mode":"fixed","offsetMinutes":120}})")).body;
  ASSERT_NE(settings.find(R"("speedUnit":"mph")"), std::string::npos) << settings;
  ASSERT_TRUE(clickForWindow(BTN_OPEN, "Open")) << "the page's open button opens the dialog";
  ASSERT_TRUE(chooseInOpenDialog("Open", sd)) << windowTree();
  ASSERT_GE(lookUntil("evidence-playing", [](const Shown& s) { return s.main >= 3; }).main, 3);

  ASSERT_TRUE(clickForWindow(BTN_EVIDENCE, "Export to Folder")) << windowTree();
  ASSERT_TRUE(chooseFolderInOpenDialog("Export to Folder", exports)) << windowTree();
  EXPECT_TRUE(confirmAlert("Export finished")) << windowTree() << player_->log();
  // The sample's first fix is 2014-05-01 16:30:00 UTC: 18:30 at +02:00.
  EXPECT_TRUE(fs::exists(exports / "20140501-183000+0200-evidence.mp4")) << runTool({"ls", exports.string()});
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

  retryUntil([&] { clickPage(BTN_QUIT); }, [&] { return !player_->running(); }, 4, 15s);
  auto status = player_->waitForExit(30s);
  ASSERT_TRUE(status) << "the program ends";
  EXPECT_EQ(*status, 0);
  for (const char* name : {"select0925.js", "Image.plist", "vSource.plist", "DirPath.plist", "temp"})
    EXPECT_FALSE(fs::exists(documents / name)) << name << " is removed";
  EXPECT_TRUE(fs::exists(documents / "PlayerConf.js")) << "the list script stays until the next start";
}

}  // namespace
}  // namespace q58::e2e
