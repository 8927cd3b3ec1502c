// The open-file flow with the fake desktop's scripted open dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Recordings.h"
#include "SdRecording.h"
#include "TsFile.h"
#include "pagescripts/Scripts.h"
#include "platform/Log.h"
#include "ServerTestSupport.h"

using namespace q58;
using namespace q58::server;
using namespace q58::server::testing;

namespace {

// Each test scripts one dialog answer, runs the flow to its end and then looks at what it left
// behind: the page script select0925.js, the disk list, the fake player's calls and the log. SetUp
// fills the script and the list with old values, so a flow that leaves them alone can be told from
// one that empties them.
struct OpenFileFixture : ServerFixture {
  fs::path media = root / "media";
  const std::string previousScript = "previous script;\n";

  void SetUp() override {
    fs::create_directories(media);
    put(doc("select0925.js"), previousScript);
    // One row in three parallel columns: label, path and duration. expectUnchanged looks for this
    // path again.
    lists.replaceDisk({{"+ old"}, {"/old.TS"}, {"9"}});
  }

  // A recording file with the given modification time (UTC) and size.
  std::string recording(const fs::path& path, const std::string& utc, std::uintmax_t bytes = 0) {
    fs::create_directories(path.parent_path());
    put(path, "");
    // The size matters because the tests expect it back as the listed duration, one per MiB: 3 <<
    // 20 bytes is listed as "3". Resizing sets the length without writing that many bytes.
    fs::resize_file(path, bytes);
    auto when = platform::parseDate(utc, "yyyy-MM-dd HH:mm:ss Z");
    EXPECT_TRUE(when);
    auto since = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*when));
    // This has to come last, since creating and resizing the file both change its modification
    // time.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since)));
    return path.string();
  }

  // The expected label goes through the fixture's own formatter, so the tests spell out no label
  // format. The text must match the pattern, as the parsed date is used unchecked.
  std::string label(const std::string& utc) {
    return formatter->format(*platform::parseDate(utc, "yyyy-MM-dd HH:mm:ss Z"));
  }

  // Runs one whole flow. With ok false the dialog was cancelled; with ok true and no path it was
  // confirmed but gave no file address. The calling thread plays the main thread, so the work the
  // flow posts there runs only when the loop below calls runPosted.
  void choose(std::optional<std::string> path, bool ok = true) {
    desktop.openAnswers.push_back(platform::DialogResult{ok, std::move(path)});
    auto flow = std::make_shared<OpenFileFlow>(services);
    flow->openFileMethod();
    // The recordings are dated on the flow's worker; the flow ends on the main thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Sleeps only when nothing was posted, so the worker gets time without this loop spinning. The
    // deadline turns a flow that never ends into a failed check instead of a hung test.
    while (flow->busy() && std::chrono::steady_clock::now() < deadline) {
      if (desktop.runPosted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(flow->busy());
  }

  // Holds only against the values SetUp wrote, so a test that calls this must not have changed the
  // script or the list itself.
  void expectUnchanged() {
    EXPECT_EQ(slurp(doc("select0925.js")), previousScript);
    EXPECT_EQ(lists.disk()->path, std::vector<std::string>{"/old.TS"});
    EXPECT_TRUE(player.calls().empty());
  }
};

TEST_F(OpenFileFixture, TheDialogOffersRecordingsAndFolders) {
  // The capture has to exist before the flow runs. The check at the end compares the complete log,
  // so any additional line fails the test.
  log::Capture capture;
  choose(std::nullopt, false);
  ASSERT_EQ(desktop.openRequests.size(), 1u);
  EXPECT_EQ(desktop.openRequests[0].fileTypes, (std::vector<std::string>{"TS", "sd"}));
  EXPECT_TRUE(desktop.openRequests[0].canChooseFolders);
  EXPECT_FALSE(desktop.openRequests[0].startFolder);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"***** * Thread do openFileMethod",
                                                       "***** * Open Panel for Selecting File.",
                                                       "***** * Break Due to Cancel"}));
}

TEST_F(OpenFileFixture, CancelWritesTheCancelFormOnly) {
  choose(std::nullopt, false);
  // Cancelling does replace the script, so expectUnchanged would not fit here; only the list and
  // the player stay as they were.
  EXPECT_EQ(slurp(doc("select0925.js")), "haveChoose = false;\ndoCancel = true;\n");
  EXPECT_EQ(lists.disk()->path, std::vector<std::string>{"/old.TS"});
  EXPECT_TRUE(player.calls().empty());
}

TEST_F(OpenFileFixture, OutcomesThatChangeNothing) {
  fs::create_directories(media / "empty");
  // The folder is not really empty: it holds files whose names are not those of recordings, which
  // must count as none.
  put(media / "empty" / "notes.txt", "");
  put(media / "empty" / "clip.mp4", "");
  struct Case {
    const char* name;
    std::optional<std::string> chosen;
    std::vector<std::string> lastLines;
  } cases[] = {
      {"no file address", std::nullopt, {"***** * Open Panel for Selecting File."}},
      {"folder without recordings", (media / "empty").string(), {"OpenGroup", "***** * Return NoFile"}},
      {"chosen folder missing", (media / "gone").string(), {"OpenGroup", "***** * Return NoFile"}},
  };
  // The cases share one fixture without a reset. That works because each must leave everything
  // unchanged, which is checked before the next one starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    choose(c.chosen);
    expectUnchanged();
    auto lines = capture.lines();
    // Guards the subtraction below, which would step before the first line if fewer lines were
    // logged than expected.
    ASSERT_GE(lines.size(), c.lastLines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.lastLines.size()), lines.end()), c.lastLines);
  }
}

// A trip begins where a recording starts more than five minutes after the one before
// ends: these files hold no telemetry, so each is dated by its modification time and
// taken to end there. The default is the first recording of the last trip.
TEST_F(OpenFileFixture, FolderExampleStartsATripAfterAGapAndStopsThePlayer) {
  // The gap from a to b is exactly five minutes, which is not more than five, so b stays in the
  // first trip. c comes 85 minutes after b and opens the second, hence its "+ " label and its
  // place as the default.
  std::string a = recording(media / "trip" / "a.TS", "2015-03-02 09:00:00 +0000", 3 << 20);
  std::string b = recording(media / "trip" / "b.TS", "2015-03-02 09:05:00 +0000", 1 << 20);
  std::string c = recording(media / "trip" / "c.TS", "2015-03-02 10:30:00 +0000", 5 << 20);
  log::Capture capture;
  choose((media / "trip").string());

  auto disk = lists.disk();
  EXPECT_EQ(disk->display, (std::vector<std::string>{"+ " + label("2015-03-02 09:00:00 +0000"),
                                                      label("2015-03-02 09:05:00 +0000"),
                                                      "+ " + label("2015-03-02 10:30:00 +0000")}));
  EXPECT_EQ(disk->path, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(disk->duration, (std::vector<std::string>{"3", "1", "5"}));
  std::string script = slurp(doc("select0925.js"));
  EXPECT_EQ(script, pagescripts::openFileFormText(*disk));
  EXPECT_NE(script.find("defaultVideo = \"" + c + "\";\ndefaultVideoDuration = 5;\n"), std::string::npos);
  EXPECT_NE(script.find("selectedVideo = \"" + c + "\";\nselectedVideoDuration = 5;\n"), std::string::npos);
  EXPECT_TRUE(script.ends_with("showSDVideoController();\nshowSDVideo = false\n"));
  EXPECT_EQ(player.calls(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(capture.contains("新增播放檔案:\n" + (media / "trip").string()));
  // This closing line also appears when a folder's recordings were found and listed, so it does
  // not by itself mean that nothing was found.
  EXPECT_EQ(capture.lines().back(), "***** * Return NoFile");
}

// Recordings copied off a card carry the copy's time: the folder's recordings are dated by
// their first fix, ordered by it and split into trips where one ends more than five
// minutes before the next begins, whatever their modification times say.
TEST_F(OpenFileFixture, AFolderIsDatedAndSplitIntoTripsByTheRecordingsOwnTime) {
  struct Made {
    const char* name;
    int minute, second;  // the first fix, 2014-05-01 16:mm:ss UTC (a .TS file's is 16:30:00)
    const char* copied;  // the modification time the copy left
  } made[] = {
      {"d.sd", 50, 0, "2015-03-02 09:00:00 +0000"},  // 5 min 29 s after c.sd's end
      {"c.sd", 44, 30, "2015-03-02 09:00:01 +0000"},  // 4 min 29 s after b.sd's end
      {"b.sd", 40, 0, "2015-03-02 09:00:02 +0000"},
      {"a.sd", 30, 6, "2015-03-02 09:00:03 +0000"},  // right after the .TS file's 6 s
      {"e.TS", 30, 0, "2015-03-02 09:00:04 +0000"},
  };
  // The copy times rise in the order of the table while the recordings' own times fall from d.sd
  // to e.TS. Ordering by modification time would therefore give exactly the reverse of the list
  // expected below.
  const fs::path folder = media / "copied";
  fs::create_directories(folder);
  for (const Made& m : made) {
    const std::string path = (folder / m.name).string();
    if (std::string(m.name).ends_with(".TS")) {
      fixtures::TsFileOptions o;
      o.seconds = 6;
      ASSERT_EQ(fixtures::writeTsFile(path, o), std::nullopt);
    } else {
      fixtures::SdRecordingOptions o = testsupport::smallOptions(30, 15);  // one second
      o.minute = m.minute;
      o.second = m.second;
      fixtures::writeSdFile(path, testsupport::cachedRecording(o));
    }
    const auto when = platform::parseDate(m.copied, "yyyy-MM-dd HH:mm:ss Z");
    ASSERT_TRUE(when);
    // Set after the recording is written, since writing would replace it with the current time.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::duration<double>(*when)))));
  }
  choose(folder.string());

  auto at = [&](const char* time) { return label(std::string("2014-05-01 ") + time + " +0000"); };
  const auto disk = lists.disk();
  EXPECT_EQ(disk->path, (std::vector<std::string>{(folder / "e.TS").string(), (folder / "a.sd").string(),
                                                  (folder / "b.sd").string(), (folder / "c.sd").string(),
                                                  (folder / "d.sd").string()}));
  // b.sd starts 9 min 53 s after a.sd ends at 16:30:07, so it opens a trip, and d.sd does so after
  // its 5 min 29 s gap. c.sd follows b.sd within the limit and gets no "+ ". Of the five labels
  // only a.sd's ends in "_2".
  EXPECT_EQ(disk->display, (std::vector<std::string>{"+ " + at("16:30:00"), at("16:30:06") + "_2",
                                                     "+ " + at("16:40:00"), at("16:44:30"),
                                                     "+ " + at("16:50:00")}));
  // The page script keeps its form, the default being the last trip's first recording.
  const std::string script = slurp(doc("select0925.js"));
  EXPECT_EQ(script, pagescripts::openFileFormText(*disk));
  EXPECT_NE(script.find("selectedVideo = \"" + (folder / "d.sd").string() + "\";"), std::string::npos);
}

TEST_F(OpenFileFixture, FolderListsTSAndSdNamesOfAnyCaseHiddenOnesIncluded) {
  fs::path folder = media / "mixed";
  recording(folder / "a.TS", "2015-03-02 09:00:00 +0000");
  recording(folder / "b.ts", "2015-03-02 09:01:00 +0000");
  recording(folder / "c.sd", "2015-03-02 09:02:00 +0000");
  recording(folder / "d.SD", "2015-03-02 09:03:00 +0000");
  recording(folder / "._e.TS", "2015-03-02 09:04:00 +0000");
  recording(folder / "f.mp4", "2015-03-02 09:05:00 +0000");
  // A file named just "TS" has no extension and is left out, as are the .mp4 file and the
  // recording in the subfolder: only the chosen folder itself is listed.
  recording(folder / "TS", "2015-03-02 09:06:00 +0000");
  recording(folder / "sub" / "g.TS", "2015-03-02 09:07:00 +0000");
  choose(folder.string());
  std::vector<std::string> names;
  for (const auto& path : lists.disk()->path) names.push_back(fs::path(path).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.TS", "b.ts", "c.sd", "d.SD", "._e.TS"}));
  // The oldest is a ".TS" file: the player is stopped.
  EXPECT_EQ(player.calls(), std::vector<std::string>{"stop"});
}

// A name that leads nowhere (a dangling link) is left out; the rest of the folder is
// listed, as if it were not there.
TEST_F(OpenFileFixture, AFolderWithADanglingLinkListsTheRest) {
  fs::path folder = media / "linked";
  recording(folder / "a.TS", "2015-03-02 09:00:00 +0000");
  recording(folder / "c.sd", "2015-03-02 09:02:00 +0000");
  // The target is never created. The link's own name ends in .sd, so it passes as a recording by
  // name and fails only when its attributes are read.
  fs::create_symlink(folder / "gone.sd", folder / "b.sd");
  log::Capture capture;
  choose(folder.string());
  std::vector<std::string> names;
  for (const auto& path : lists.disk()->path) names.push_back(fs::path(path).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.TS", "c.sd"}));
  EXPECT_EQ(lists.disk()->display.front(), "+ " + label("2015-03-02 09:00:00 +0000"));
  EXPECT_TRUE(capture.contains("Cannot read " + (folder / "b.sd").string()));
  EXPECT_FALSE(capture.contains("\nOpenFileMethod_Error:\nrecording entry without attributes"));
}

TEST_F(OpenFileFixture, ARawRecordingStartsThePlayerBeforeTheScriptIsFilled) {
  std::string clip = recording(media / "cam" / "0302.sd", "2015-03-02 09:00:00 +0000", 40 << 20);
  // The starting text tells a hook that never ran from one that read an empty script.
  std::string seenDuringStart = "(not called)";
  // The hook reads the script while the player is being started. SetUp had filled the file, so
  // finding it empty shows that the flow empties it first and writes the new text only after the
  // start.
  player.onInit = [&](const std::string&) { seenDuringStart = slurp(doc("select0925.js")); };
  log::Capture capture;
  choose(clip);

  EXPECT_EQ(player.calls(), std::vector<std::string>{"init " + clip});
  EXPECT_EQ(seenDuringStart, "");  // emptied, not yet written
  std::string script = slurp(doc("select0925.js"));
  EXPECT_TRUE(script.ends_with("videoElement.style.visibility = 'hidden';\nhideSDVideoController();\n"
                               "showSDVideo = true;\nshowSDVideoFirsttime = true;\n"))
      << script;
  EXPECT_EQ(lists.disk()->display, std::vector<std::string>{"+ " + label("2015-03-02 09:00:00 +0000")});
  EXPECT_EQ(lists.disk()->duration, std::vector<std::string>{"40"});
  EXPECT_EQ(capture.lines().back(), "***** * Return with 1");
}

TEST_F(OpenFileFixture, AFolderUnderADottedParentIsTakenAsOneFile) {
  // The chosen folder has no dot in its own name, only its parent has. The flow then lists the
  // folder's path as a single entry, ignores the recordings inside and stops the player, as the
  // path does not end in .sd.
  fs::path folder = media / "trip.2015" / "clips";
  recording(folder / "a.sd", "2015-03-02 09:00:00 +0000");
  recording(folder / "b.TS", "2015-03-02 09:01:00 +0000");
  log::Capture capture;
  choose(folder.string());
  EXPECT_FALSE(capture.contains("OpenGroup"));
  EXPECT_EQ(lists.disk()->path, std::vector<std::string>{folder.string()});
  std::string script = slurp(doc("select0925.js"));
  EXPECT_NE(script.find("selectedVideo = \"" + folder.string() + "\";"), std::string::npos);
  EXPECT_EQ(player.calls(), std::vector<std::string>{"stop"});
  EXPECT_EQ(capture.lines().back(), "***** * Return with 1");
}

TEST_F(OpenFileFixture, AFileWhoseAttributesCannotBeReadEndsTheRunWithItsError) {
  log::Capture capture;
  // Unlike the missing folder in the cases above, which ends as NoFile, a missing path with an
  // extension ends in an error, before the script, the list or the player is touched.
  choose((media / "vanished.TS").string());
  expectUnchanged();
  EXPECT_TRUE(capture.lines().back().starts_with("\nOpenFileMethod_Error:\n")) << capture.lines().back();
}

TEST_F(OpenFileFixture, AScriptThatCannotBeOpenedStillReplacesTheListButCallsNoPlayer) {
  std::string clip = recording(media / "x.sd", "2015-03-02 09:00:00 +0000");
  fs::remove(doc("select0925.js"));
  // A directory in the script's place cannot be opened for writing, whatever rights the test runs
  // with.
  fs::create_directories(doc("select0925.js"));
  choose(clip);
  EXPECT_EQ(lists.disk()->path, std::vector<std::string>{clip});
  // The clip is an .sd file, which would otherwise start the player.
  EXPECT_TRUE(player.calls().empty());
  EXPECT_TRUE(fs::is_directory(doc("select0925.js")));
}

TEST_F(OpenFileFixture, TheTakeCommandRunsTheFlowOnTheMainThread) {
  std::string clip = recording(media / "one.TS", "2015-03-02 09:00:00 +0000");
  desktop.openAnswers.push_back(platform::DialogResult{true, clip});
  auto reply = get("/take.html");
  ASSERT_TRUE(asData(reply));
  // The command replies with the script as it stands and leaves the dialog to the main thread, so
  // the page sees the old text here and fetches the new one with take2 later.
  EXPECT_EQ(asData(reply)->body, previousScript);  // the flow has not run yet
  EXPECT_GE(desktop.runPosted(), 1u);
  // The dialog ran; the recording is dated on a worker and listed back on the main thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The flow belongs to the server here, so there is no busy() to ask; the new path showing up in
  // the list serves as the sign of its end.
  while (lists.disk()->path != std::vector<std::string>{clip} && std::chrono::steady_clock::now() < deadline) {
    if (desktop.runPosted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(asData(get("/take2.html"))->body, pagescripts::openFileFormText(*lists.disk()));
  EXPECT_NE(asData(get("/conf_disk.html"))->body.find("ts_path = [\"" + clip + "\"];\n"), std::string::npos);
}

}  // namespace
