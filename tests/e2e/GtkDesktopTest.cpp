// The GTK desktop on a real X server (run by own-display.sh): page calls through WebKit's
// script engine, main-thread posting, pictures and volumes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "E2e.h"
#include "platform/gtk/GtkDesktop.h"

namespace q58::platform::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ends the run loop after a time limit unless the test ended it first.
class Watchdog {
 public:
  // The thread sleeps until the destructor reports the end or the limit passes. If the limit
  // passes, it records the expiry and ends the desktop's loop, so a stuck test fails instead of
  // hanging.
  Watchdog(GtkDesktop& desktop, std::chrono::seconds limit)
      : thread_([this, &desktop, limit] {
          std::unique_lock lock(mutex_);
          // The predicate covers spurious wake-ups and a test that finishes before this wait
          // begins. A false result means the limit passed with finished_ still unset.
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            expired_ = true;
            desktop.terminate();
          }
        }) {}
  ~Watchdog() {
    {
      // The flag changes under the mutex so that the waiting thread cannot miss it between testing
      // the predicate and going to sleep. The lock is released before join(), because the thread
      // needs the mutex to leave its wait.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  bool expired_ = false;
  // Declared last because members are initialised in order: the thread uses the mutex, condition
  // and flags as soon as it starts.
  std::thread thread_;
};

class GtkDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run by tests/e2e/own-display.sh";
    // The process id keeps test processes running at the same time out of each other's folders.
    folder = fs::temp_directory_path() / ("q58-gtk-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    WindowOptions options;
    if (const char* locales = std::getenv("Q58_LOCALE_DIR")) options.localeDir = locales;
    desktop = std::make_unique<GtkDesktop>(argc, argv, options);
  }
  void TearDown() override {
    desktop.reset();
    fs::remove_all(folder);
  }

  std::string page(const std::string& script) {
    fs::path file = folder / "page.html";
    // The temporary stream is closed at the end of this statement, so the whole page is on disk
    // before its address is returned. A second call in the same test overwrites the page.
    std::ofstream(file) << "<!DOCTYPE html><html><body><script>" << script << "</script></body></html>";
    return "file://" + file.string();
  }

  int argc = 1;
  char name[16] = "test_gtk";
  // Ends with a null pointer, as main's argv does; argc counts only the name.
  char* args[2] = {name, nullptr};
  char** argv = args;
  fs::path folder;
  std::unique_ptr<GtkDesktop> desktop;
};

TEST_F(GtkDesktopTest, PageCallsPassTheirArgumentExactlyAndReportMissingFunctionsAsNone) {
  // Quotes, backslashes, line ends, a closing script tag and an attempt to run code.
  const std::string tricky = "a\"b'c\\d\ne\r\u2028</script>\"); window.hacked = 1; (\"";
  std::optional<std::string> echoed, missing, thrown, hacked;
  int finished = 0;
  desktop->onPageFinished([&] {
    // Only the first finished load starts the chain of calls; a later one would overwrite the
    // results.
    if (++finished > 1) return;
    // Each call is made from the previous one's callback, so the order is fixed and the last
    // callback can end the loop. The check for injected code comes after the tricky text has been
    // through the page.
    desktop->callPageFunction("echo", tricky, [&](std::optional<std::string> result) {
      echoed = std::move(result);
      desktop->callPageFunction("absent", "x", [&](std::optional<std::string> result2) {
        // An empty result is stored as "(none)", which tells a callback that reported nothing from
        // one that never ran and left the optional empty.
        missing = result2 ? result2 : std::optional<std::string>("(none)");
        desktop->callPageFunction("thrower", "x", [&](std::optional<std::string> result3) {
          thrown = result3 ? result3 : std::optional<std::string>("(none)");
          desktop->callPageFunction("wasHacked", "x", [&](std::optional<std::string> result4) {
            hacked = std::move(result4);
            desktop->terminate();
          });
        });
      });
    });
  });
  desktop->loadUri(page(
      "function echo(a) { return a; }"
      "function thrower() { throw new Error('no'); }"
      "function wasHacked() { return String(window.hacked === 1); }"));
  Watchdog watchdog(*desktop, 60s);
  desktop->run();

  ASSERT_FALSE(watchdog.expired()) << "the page calls did not finish";
  EXPECT_EQ(echoed, tricky);
  EXPECT_EQ(missing, "(none)");
  EXPECT_EQ(thrown, "(none)");
  EXPECT_EQ(hacked, "false");
}

TEST_F(GtkDesktopTest, WorkPostedFromAnyThreadRunsOnTheMainThreadInOrder) {
  std::vector<int> order;
  bool allOnMain = true;
  std::thread poster([&] {
    // Posting may begin before run() does, so work queued ahead of the loop must be kept. Each
    // task copies i, as the loop variable changes and is gone by the time the task runs.
    for (int i = 0; i < 50; ++i)
      desktop->post([&, i] {
        allOnMain = allOnMain && desktop->isMainThread();
        order.push_back(i);
      });
    // Comes after all 50 posts; the test expects the work queued before it to run still.
    desktop->terminate();
  });
  Watchdog watchdog(*desktop, 30s);
  desktop->run();
  poster.join();

  EXPECT_FALSE(watchdog.expired());
  EXPECT_TRUE(allOnMain);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(desktop->isMainThread());
}

TEST_F(GtkDesktopTest, PicturesWithPaddedRowsAndMalformedPicturesAreSafe) {
  // Rows padded to 32 bytes; the buffer ends right after the last row's pixels, so a copy
  // that read the last row's padding would overrun it.
  Image padded;
  padded.width = 7;
  padded.height = 4;
  padded.bytesPerRow = 32;
  // Three full rows and the 21 bytes of the last row's pixels: 96 + 21 = 117 bytes, where four
  // full rows would take 128.
  padded.rgb.assign(32 * 3 + 7 * 3, 0x40);
  desktop->setPicture(PictureButton::Main, padded);

  Image tooShort = padded;
  // Ten bytes do not even hold the first row's 21.
  tooShort.rgb.resize(10);
  desktop->setPicture(PictureButton::Sub, tooShort);
  Image narrowRows = padded;
  // A row length of 5 is less than the 21 bytes that seven RGB pixels need. These calls have no
  // expectations: the test passes if they return.
  narrowRows.bytesPerRow = 5;
  desktop->setPicture(PictureButton::Sub, narrowRows);
  desktop->setPicture(PictureButton::Main, std::nullopt);
  desktop->setPictureButtons(false, true);
  desktop->setPictureButtons(true, false);
}

TEST_F(GtkDesktopTest, VolumesComeFromTheMountTable) {
  std::vector<std::string> volumes = desktop->mountedVolumePaths();
  for (const auto& path : volumes) {
    // rfind with position 0 matches only at the start, so a result of 0 means that the path begins
    // with this prefix.
    EXPECT_NE(path.rfind("/proc", 0), 0u) << "system mounts are left out: " << path;
    EXPECT_NE(path.rfind("/sys", 0), 0u) << "system mounts are left out: " << path;
  }
  auto root = desktop->fileSystemInfo("/");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->type.empty());
  EXPECT_FALSE(desktop->fileSystemInfo((folder / "not-a-mount").string()));
  EXPECT_FALSE(desktop->preferredLanguages().empty());
}

TEST_F(GtkDesktopTest, TextsComeFromTheCatalogWithTheEnglishTextAsKey) {
  ::setenv("LANGUAGE", "fr", 1);
  // The desktop was built in SetUp, before LANGUAGE was set, so the lookup has to follow the
  // variable as it stands now.
  EXPECT_EQ(desktop->localized("Retry"), "Réessayer");
  EXPECT_EQ(desktop->localized("Haven't detected any SD-card"), "Aucune carte SD détectée");
  EXPECT_EQ(desktop->localized("Wayglint Mac Player"), "Wayglint Mac Player") << "untranslated: the key";
  EXPECT_EQ(desktop->localized(""), "");
  ::unsetenv("LANGUAGE");
}

// The callers never replace a file and say so themselves, so the save dialog takes an
// existing name at once instead of asking whether to replace it.
TEST_F(GtkDesktopTest, TheSaveDialogTakesAnExistingNameWithoutOfferingToReplaceIt) {
  const fs::path taken = folder / "taken.TS";
  std::ofstream(taken) << "kept";
  std::optional<DialogResult> result;
  // The dialog runs from posted work, inside the running loop, and the loop is ended only once the
  // dialog has returned its result.
  desktop->post([&] {
    SaveDialogRequest request;
    request.startFolder = folder.string();
    // Differs from the name typed later, so the path check cannot pass on the proposal alone.
    request.proposedName = "new.TS";
    request.extension = "TS";
    request.title = "Backup Test";
    result = desktop->runSaveDialog(request);
    desktop->terminate();
  });
  bool closed = false;
  // Types from a second thread, because the main thread is busy in the loop and the dialog.
  std::thread user([&] {
    closed = e2e::saveAsTypedPath("Backup Test", taken);
    // A question in the way: dismiss it and the dialog, so the loop ends.
    for (int i = 0; i < 3 && !closed; ++i) {
      e2e::pressKeys("Escape");
      closed = e2e::waitForNoWindow(e2e::exactly("Backup Test"), 2s);
    }
  });
  Watchdog watchdog(*desktop, 90s);
  desktop->run();
  user.join();

  ASSERT_FALSE(watchdog.expired());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->path, taken.string());
  std::ifstream in(taken);
  // The dialog only returns a path; the existing file must keep its content.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

// Quit comes from the command server's thread while the main thread waits in a modal
// window's own loop: the window is closed as if dismissed, nothing further is shown, and
// the run loop ends without anyone answering.
TEST_F(GtkDesktopTest, QuitClosesTheOpenAlertOrFolderDialogAndShowsNoMore) {
  struct Case {
    const char* title;
    std::function<bool(GtkDesktop&, const char*)> show;  // true: dismissed without an answer
  } cases[] = {
      {"Quit Test Alert",
       [](GtkDesktop& d, const char* title) {
         AlertRequest alert;
         alert.message = title;
         alert.buttons = {"Retry", "Quit"};
         return d.runAlert(alert) == -1;
       }},
      {"Quit Test Folder",
       [](GtkDesktop& d, const char* title) {
         OpenDialogRequest open;
         open.title = title;
         open.foldersOnly = true;
         return !d.runOpenDialog(open).ok;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    if (!desktop) desktop = std::make_unique<GtkDesktop>(argc, argv, WindowOptions{});
    std::atomic<bool> flowEnded{false};
    bool firstDismissed = false, secondDismissed = false;
    desktop->post([&] {
      firstDismissed = c.show(*desktop, c.title);
      // A flow that asks again after its window went: quitting, it is not shown.
      secondDismissed = c.show(*desktop, c.title);
      flowEnded = true;
    });
    bool shown = false, closedByQuit = false;
    std::thread server([&] {
      shown = e2e::waitForWindow(e2e::exactly(c.title), 30s).has_value();
      desktop->terminate();
      closedByQuit = e2e::waitForNoWindow(e2e::exactly(c.title), 10s);
      // A window that stays is dismissed by hand, so that the run ends and the test fails
      // on its answers rather than hanging.
      for (auto end = std::chrono::steady_clock::now() + 60s; !flowEnded && std::chrono::steady_clock::now() < end;) {
        if (!e2e::windowsTitled(e2e::exactly(c.title)).empty()) e2e::pressKeys("Escape");
        e2e::waitFor([&] { return flowEnded.load(); }, 1s);
      }
    });
    Watchdog watchdog(*desktop, 120s);
    desktop->run();
    server.join();
    EXPECT_FALSE(watchdog.expired());
    EXPECT_TRUE(shown);
    EXPECT_TRUE(closedByQuit) << "the window waited for an answer";
    EXPECT_TRUE(flowEnded);
    EXPECT_TRUE(firstDismissed);
    EXPECT_TRUE(secondDismissed);
    EXPECT_TRUE(e2e::windowsTitled(e2e::exactly(c.title)).empty());
    desktop.reset();
  }
}

}  // namespace
}  // namespace q58::platform::gtk
