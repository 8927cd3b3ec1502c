// Start-up order, the working files, the caption language rule, the main page's address
// and the first page-finished notification.
#include "AppTestSupport.h"
#include "app/RunKey.h"

namespace q58::testing {
namespace {

using Events = std::vector<std::string>;

// Each test writes files under root first, then drives the delegate by hand:
// applicationDidFinishLaunching for the launch, desktop.finishPageLoad for the page-finished
// notification. The desktop records calls as event strings, and tasks posted to the main thread
// wait until runPosted, so a test can tell what happened at once from what was put off.
class StartUp : public AppFixture {
 protected:
  fs::path documents() const { return root / "Documents"; }
  std::string resource(const std::string& name) const { return (root / "resources" / name).string(); }

  // A FAT card with one recording, so discovery ends without asking.
  fs::path addCardWithRecording() {
    fs::path card = addVolume("CARD");
    return addRecording(card / "DCIM" / "100MEDIA" / "a.TS", DAY, 1 << 20);
  }
};

TEST_F(StartUp, DeletesTheWorkingFilesLoadsTheFirstPageAndBuildsTheIndicatorHidden) {
  // vSource.plist is the control: it is written with the three working files but must survive, so
  // the deletion has to go by name and not empty the folder.
  for (const char* name : {"select0925.js", "PlayerConf.js", "tmpVideo.sd", "vSource.plist"})
    writeFile(documents() / name);
  app::WGAppDelegate& delegate = makeDelegate();

  delegate.applicationDidFinishLaunching();

  for (const char* name : {"select0925.js", "PlayerConf.js", "tmpVideo.sd"})
    EXPECT_FALSE(fs::exists(documents() / name)) << name;
  EXPECT_TRUE(fs::exists(documents() / "vSource.plist"));
  EXPECT_EQ(logs.count("Delete File."), 3u);
  // The whole list is compared, so order counts. The last two events are the pair hideLoading
  // records; they must follow buildLoadingIndicator, which leaves the indicator hidden once it
  // exists.
  EXPECT_EQ(desktop.events(), (Events{
                                  "load " + app::fileUri(resource("page1.html")),
                                  "disableBackForwardList",
                                  "observePageFinished",
                                  "pictures transparent disabled",
                                  "buildLoadingIndicator " + resource("loading2.gif") + " Loading...",
                                  "loading hidden",
                                  "listBtn transparent disabled",
                              }));
  EXPECT_EQ(desktop.listAlpha, 0.0);
  EXPECT_NE(delegate.sdPlayer(), nullptr);
  EXPECT_EQ(delegate.httpServer(), nullptr) << "the server waits for the first page";
  // Launch runs on the main thread, where view changes apply directly, so no task may be left
  // waiting.
  EXPECT_EQ(desktop.runPosted(), 0u);
}

TEST_F(StartUp, MissingWorkingFilesOnlyLogThreeFailures) {
  // Nothing is written beforehand, so each of the three deletions fails and logs its own line. The
  // launch must carry on regardless and still load page1.html.
  makeDelegate().applicationDidFinishLaunching();

  EXPECT_EQ(logs.count("Error when Deleting File."), 3u);
  EXPECT_EQ(logs.count("Delete File."), 0u);
  EXPECT_EQ(desktop.lastUri, app::fileUri(resource("page1.html")));
}

TEST_F(StartUp, LeftoverChunkFilesOfAnEarlierRunGoWithoutLogLines) {
  const fs::path documents = folders.documents;
  for (const char* name : {"tmpVideoNext.sd", "tmpVideo.sd.part", "tmpVideo.sd.tail"}) {
    std::ofstream(documents / name) << "left";
  }
  makeDelegate().applicationDidFinishLaunching();

  for (const char* name : {"tmpVideoNext.sd", "tmpVideo.sd.part", "tmpVideo.sd.tail"}) {
    EXPECT_FALSE(fs::exists(documents / name)) << name;
  }
  // The three failures belong to select0925.js, PlayerConf.js and tmpVideo.sd, which are absent
  // here. A logged removal of a leftover would show up in one of these two counts.
  EXPECT_EQ(logs.count("Error when Deleting File."), 3u);
  EXPECT_EQ(logs.count("Delete File."), 0u);
}

// Everything a run leaves in the documents folder when it ends without its own cleanup:
// the trips' and the next member's chunk files, chunk copies cut short, the folders that
// held a chunk file. Names alike but not ours stay; a link in a partial copy's name is
// removed, never followed, and one in a held folder's name is not ours (those are made as
// real folders) and stays.
TEST_F(StartUp, EveryWorkingFileOfAnEarlierRunGoesAndNothingElse) {
  const fs::path documents = folders.documents;
  const fs::path outside = root / "home" / "kept";
  writeFile(outside / "tmpVideo.sd");
  // Each row gives a name, how it is made and whether the launch must remove it. The rows that
  // stay are near misses: .q58-held-notours has seven characters after the prefix where the
  // removed .q58-held-a1B2c3 has six, q58-held-abcdef lacks the leading dot, and holiday.part
  // lacks the tmpVideo prefix.
  struct Entry {
    const char* name;
    enum { File, Folder, Link } kind;
    bool removed;
  } entries[] = {
      {"tmpVideoRoute.sd", Entry::File, true},
      {"tmpVideoNext.sd", Entry::File, true},
      {"tmpVideo.sd.part", Entry::File, true},
      {"tmpVideoNext.sd.part", Entry::File, true},
      {"tmpVideoRoute.sd.part", Entry::File, true},
      {"tmpVideo.sd.tail", Entry::File, true},
      {"tmpVideo.sd.tail.part", Entry::File, true},
      {".q58-held-a1B2c3", Entry::Folder, true},
      {".q58-held-zzzzzz", Entry::Link, false},
      {"tmpVideoLinked.sd.part", Entry::Link, true},
      {"holiday.part", Entry::File, false},
      {"tmpVideo notes.txt", Entry::File, false},
      {"tmpVideo.part.d", Entry::Folder, false},
      {".q58-held-notours", Entry::Folder, false},
      {"q58-held-abcdef", Entry::Folder, false},
  };
  for (const Entry& e : entries) {
    const fs::path path = documents / e.name;
    if (e.kind == Entry::File) writeFile(path, "left");
    // The folder gets a file inside because removing a folder that is not empty takes a recursive
    // removal; an empty one would not test that.
    if (e.kind == Entry::Folder) writeFile(path / "tmpVideo.sd", "held");
    // Both links lead to the same outside folder, which holds a real file, so a removal that
    // followed a link would destroy something the check after the loop can see.
    if (e.kind == Entry::Link) fs::create_directory_symlink(outside, path);
  }
  makeDelegate().applicationDidFinishLaunching();

  for (const Entry& e : entries) {
    // symlink_status looks at the link itself. Plain exists on the path would follow it and report
    // on the target instead.
    EXPECT_EQ(fs::exists(fs::symlink_status(documents / e.name)), !e.removed) << e.name;
  }
  EXPECT_TRUE(fs::exists(outside / "tmpVideo.sd")) << "a link's target stays";
  EXPECT_EQ(logs.count("Error when Deleting File."), 3u);
}

TEST_F(StartUp, AFailingIndicatorIsLoggedAndHideLoadingStillRuns) {
  desktop.failLoadingIndicator = true;
  // The list button starts visible and enabled, so the final state checked below can come only
  // from hideLoading having run after the failure.
  desktop.listTransparent = false;
  desktop.listEnabled = true;

  makeDelegate().applicationDidFinishLaunching();

  EXPECT_TRUE(logs.contains("顯示Loading圖示 - Error:loading indicator failed"));
  EXPECT_TRUE(desktop.loadingHidden);
  EXPECT_TRUE(desktop.listTransparent);
  EXPECT_FALSE(desktop.listEnabled);
}

TEST_F(StartUp, CaptionIsFrenchWhenTheFirstLanguageContainsFr) {
  const std::pair<const char*, const char*> cases[] = {
      {"fr", "Chargement..."}, {"fr-CA", "Chargement..."}, {"en", "Loading..."},
      {"de", "Loading..."},    {"zh-Hant", "Loading..."},  {"", "Loading..."},
  };
  for (const auto& [language, caption] : cases) {
    SCOPED_TRACE(language);
    EXPECT_EQ(app::loadingCaption(language), caption);
  }

  // Only the first preferred language counts.
  desktop.languages = {"fr-CA", "en"};
  makeDelegate().applicationDidFinishLaunching();
  // Index 4 is the fifth launch event: load, disableBackForwardList, observePageFinished and the
  // pictures event come before it. Adding or moving a launch step shifts this number.
  EXPECT_EQ(desktop.events().at(4), "buildLoadingIndicator " + resource("loading2.gif") + " Chargement...");
}

TEST(MainPageAddress, CarriesThePortTheFirstLanguageAndTheKey) {
  EXPECT_EQ(app::mainPageAddress("/usr/share/q58player", 58189, "en", "00ff"),
            "file:///usr/share/q58player/page3.html?http_port=58189&lang=en&key=00ff");
  EXPECT_EQ(app::mainPageAddress("/usr/share/q58player", 58189, "fr-CA", "00ff"),
            "file:///usr/share/q58player/page3.html?http_port=58189&lang=fr-CA&key=00ff");
  // A folder with a space or non-ASCII name still gives a valid address, and a language
  // text cannot add parameters of its own.
  EXPECT_EQ(app::mainPageAddress("/home/ann/Mes Vidéos", 58189, "en&x=1", "00ff"),
            "file:///home/ann/Mes%20Vid%C3%A9os/page3.html?http_port=58189&lang=en%26x%3D1&key=00ff");
  // The log shows the address without the key.
  EXPECT_EQ(app::withoutKey(app::mainPageAddress("/q", 58189, "en", "00ff")),
            "file:///q/page3.html?http_port=58189&lang=en&key=(hidden)");
}

TEST_F(StartUp, FirstPageFinishedStartsTheServerWritesTheScriptAndLoadsTheMainPage) {
  // The card has to be in place before the first page finishes, because that notification is what
  // starts the search for recordings.
  fs::path recording = addCardWithRecording();
  app::WGAppDelegate& delegate = makeDelegate();
  delegate.applicationDidFinishLaunching();
  // Drops the launch events, so the exact lists below hold only what the notification caused.
  desktop.clearEvents();

  desktop.finishPageLoad();

  EXPECT_NE(delegate.httpServer(), nullptr);
  EXPECT_TRUE(logs.contains("webPageProgressFinished\n"));
  EXPECT_TRUE(logs.contains("Setting document root: " + folders.resources));
  std::string script = conf();
  // rfind with position 0 can match only at the very start, so this checks that the script begins
  // with the quit address.
  EXPECT_EQ(script.rfind("url_quit_app = \"http://", 0), 0u) << script;
  EXPECT_NE(script.find(":" + std::to_string(serverPort) + "/quit.html\";\n"), std::string::npos);
  EXPECT_NE(script.find("defaultVideo = \"" + recording.string() + "\";\ndefaultVideoDuration = 1;\n"),
            std::string::npos)
      << script;

  std::string address = app::mainPageAddress(folders.resources, serverPort, "en", RUN_KEY);
  EXPECT_EQ(desktop.lastUri, address);
  EXPECT_TRUE(logs.contains("Loading " + app::withoutKey(address)));
  // The window gets the address with the real key, while the log line has (hidden) in its place;
  // this checks that no other log line carries the key either.
  EXPECT_FALSE(logs.contains(RUN_KEY));
  EXPECT_TRUE(logs.contains("Language = en"));

  // The page calls of srcTSFile (at the scan and at the end) wait for the handler to return.
  EXPECT_EQ(desktop.events(), Events{"load " + address});
  desktop.runPosted();
  EXPECT_EQ(desktop.events(),
            (Events{"load " + address, "page hideOpebBtn(hideOpebBtn123)", "page hideOpebBtn(hideOpebBtn123)"}));
}

TEST_F(StartUp, OnlyTheFirstPageFinishedNotificationDoesAnything) {
  addCardWithRecording();
  app::WGAppDelegate& delegate = makeDelegate();
  delegate.applicationDidFinishLaunching();
  desktop.finishPageLoad();
  // Runs the page calls the first notification posted; left waiting, they would be counted by the
  // final runPosted check.
  desktop.runPosted();
  server::CommandServer* server = delegate.httpServer();
  std::string uri = desktop.lastUri;
  // Removing the script and adding a second recording makes a repeated start-up visible: the
  // script would come back and the discovery list would grow from one path to two.
  fs::remove(documents() / "PlayerConf.js");
  addRecording(root / "volumes" / "CARD" / "DCIM" / "100MEDIA" / "b.TS", DAY + 3600);
  desktop.clearEvents();
  logs.clear();

  desktop.finishPageLoad();  // page3.html has loaded

  // The notification is still logged, but this must be the only line.
  EXPECT_EQ(logs.lines(), Events{"webPageProgressFinished\n"});
  EXPECT_EQ(delegate.httpServer(), server);
  EXPECT_FALSE(confExists());
  EXPECT_EQ(lists.discovery.path.size(), 1u);
  EXPECT_EQ(desktop.lastUri, uri);
  EXPECT_TRUE(desktop.events().empty());
  EXPECT_EQ(desktop.runPosted(), 0u);
}

TEST_F(StartUp, AServerThatCannotStartStillLeadsToTheMainPage) {
  addCardWithRecording();
  // Stays in scope to the end of the test, so the port is still occupied when the notification
  // tries to start the server on it.
  LoopbackPort taken;
  app::WGAppDelegate& delegate = makeDelegate(taken.port());
  delegate.applicationDidFinishLaunching();

  desktop.finishPageLoad();

  EXPECT_TRUE(logs.contains("Error starting HTTP Server: "));
  // The script and the page address keep the configured port even though the server failed to
  // start on it.
  EXPECT_NE(conf().find(":" + std::to_string(taken.port()) + "/quit.html\";"), std::string::npos);
  EXPECT_EQ(desktop.lastUri, app::mainPageAddress(folders.resources, taken.port(), "en", RUN_KEY));
}

TEST_F(StartUp, ClosingTheLastWindowDeletesOnlyTheSelectionScript) {
  app::WGAppDelegate& delegate = makeDelegate();
  // Written with no launch in this test, since applicationDidFinishLaunching would delete all
  // three. The two that stay after closing are removed by the next launch.
  for (const char* name : {"select0925.js", "PlayerConf.js", "tmpVideo.sd"}) writeFile(documents() / name);

  EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());

  EXPECT_FALSE(fs::exists(documents() / "select0925.js"));
  EXPECT_TRUE(fs::exists(documents() / "PlayerConf.js"));
  EXPECT_TRUE(fs::exists(documents() / "tmpVideo.sd"));
  EXPECT_EQ(logs.count("Delete File."), 1u);
}

}  // namespace
}  // namespace q58::testing
