// Discovery: the scan of FAT volumes, raw-format cards, the placeholder and the alert loop.
#include "AppTestSupport.h"
#include "platform/PropertyList.h"

namespace q58::testing {
namespace {

using Texts = std::vector<std::string>;
using Outcome = app::WGAppDelegate::DiscoveryOutcome;

// Written out in full because label() formats in en_US and could not produce this Chinese text.
// The leading "+ " is the start mark, so the placeholder opens a group of its own.
const std::string PLACEHOLDER_LABEL = "+ 2013/10/3 上午8:39";

class Discovery : public AppFixture {};

// The list is sorted by modification time across both volumes: b1 (0 s), a2 (60 s), a1 (1200 s),
// b2 (3000 s). The gaps are 60, 1140 and 1800 seconds, so a2 stays in b1's group, while a1 and b2
// each start a new one. The first entry has no predecessor and is marked as well.
TEST_F(Discovery, TwoCardsAreListedTogetherSortedByDate) {
  fs::path a = addVolume("A");
  fs::path b = addVolume("B");
  fs::path a1 = addRecording(a / "DCIM" / "100MEDIA" / "a1.TS", DAY + 1200);
  fs::path a2 = addRecording(a / "DCIM" / "100MEDIA" / "a2.TS", DAY + 60, 1 << 20);
  fs::path b1 = addRecording(b / "DCIM" / "100MEDIA" / "b1.TS", DAY);
  fs::path b2 = addRecording(b / "DCIM" / "101MEDIA" / "b2.ts", DAY + 3000);

  makeDelegate().tsScanUsbKey();

  const pagescripts::RecordingList& found = lists.discovery;
  EXPECT_EQ(found.path, (Texts{b1.string(), a2.string(), a1.string(), b2.string()}));
  // A new group (start mark) after every gap of more than 540 seconds.
  EXPECT_EQ(found.display,
            (Texts{"+ " + label(DAY), label(DAY + 60), "+ " + label(DAY + 1200), "+ " + label(DAY + 3000)}));
  // Durations here are estimates from the file size: a2 has 1 MiB and gives "1", the one-byte
  // files give "0".
  EXPECT_EQ(found.duration, (Texts{"0", "1", "0", "0"}));
}

// Each file here differs from a listed one in one respect: its depth below DCIM, a folder starting
// with a dot, the extension, or the volume. A dot hides a folder but not a file, so "._clip.TS" is
// listed while ".hidden/h.TS" is not.
TEST_F(Discovery, ListsOnlyTsFilesOneLevelBelowDcimOnFatVolumes) {
  fs::path card = addVolume("CARD");
  fs::path listedUpper = addRecording(card / "DCIM" / "100MEDIA" / "clip.TS", DAY);
  fs::path listedLower = addRecording(card / "DCIM" / "100MEDIA" / "clip2.ts", DAY + 10);
  fs::path listedDotName = addRecording(card / "DCIM" / "100MEDIA" / "._clip.TS", DAY + 20);
  addRecording(card / "DCIM" / "direct.TS", DAY + 30);
  addRecording(card / "DCIM" / ".hidden" / "h.TS", DAY + 40);
  addRecording(card / "DCIM" / "100MEDIA" / "deeper" / "d.TS", DAY + 50);
  addRecording(card / "DCIM" / "100MEDIA" / "clip.MP4", DAY + 60);
  addRecording(card / "clip.TS", DAY + 70);

  fs::path disk = addVolume("disk", "ext4");
  addRecording(disk / "DCIM" / "100MEDIA" / "e.TS", DAY + 80);
  fs::path unknown = addVolume("unknown");
  // The volume stays in desktop.volumes but has no information any more, so its type cannot be
  // told and its recording must not be listed.
  desktop.volumeInfo.erase(unknown.string());
  addRecording(unknown / "DCIM" / "100MEDIA" / "u.TS", DAY + 90);

  makeDelegate().tsScanUsbKey();

  EXPECT_EQ(lists.discovery.path, (Texts{listedUpper.string(), listedLower.string(), listedDotName.string()}));
  EXPECT_TRUE(logs.contains("path=" + card.string() +
                            "\nemovable=1\nwritable=1\nunmountable=1\ndescription=CARD\ntype=msdos\n\n"));
  // A volume of another type is still described in the log, although its recording is left out of
  // the list.
  EXPECT_TRUE(logs.contains("type=ext4"));
}

TEST_F(Discovery, TransportStreamFilesWinOverARawCardsSettingFolder) {
  fs::path card = addVolume("CARD");
  fs::path ts = addRecording(card / "DCIM" / "100MEDIA" / "a.TS", DAY);
  writeFile(card / "setting" / "rec.sd");

  app::WGAppDelegate& delegate = makeDelegate();
  delegate.tsScanUsbKey();

  EXPECT_EQ(lists.discovery.path, Texts{ts.string()});
  // sArray and the discovery list are separate results: rec.sd is in the first, but a.TS alone
  // reaches the second.
  EXPECT_EQ(delegate.sArray().size(), 1u) << "the setting folder is still read";
  EXPECT_TRUE(logs.contains("sd格式插SD卡."));
}

TEST_F(Discovery, SettingFolderListsItsSdFilesByCreationDate) {
  fs::path card = addVolume("RAW");
  writeFile(card / "setting" / "a.sd");
  writeFile(card / "setting" / "b.sd");

  app::WGAppDelegate& delegate = makeDelegate();
  delegate.tsScanUsbKey();

  EXPECT_EQ(delegate.sArray().size(), 2u);
  const pagescripts::RecordingList& found = lists.discovery;
  ASSERT_EQ(found.path, (Texts{(card / "setting" / "a.sd").string(), (card / "setting" / "b.sd").string()}));
  // rfind with position 0 can match only at the start, so this checks for the prefix "+ ".
  EXPECT_EQ(found.display[0].rfind("+ ", 0), 0u);
  // The two files are made moments apart, far less than the 540 seconds that would start a new
  // group.
  EXPECT_NE(found.display[1].front(), '+') << "created moments after the first";
}

// The card's raw space is read from the disk of the card volume's partition, unless the
// card reader has the fixed name (a udev rule); a FAT volume without a "setting" folder is
// no camera card.
TEST_F(Discovery, TheCardVolumesWholeDiskIsReadWhenTheFixedNameIsMissing) {
  // The stick comes first in the volume list and has a disk too, but no "setting" folder. Taking
  // the first disk found would give /dev/sdc and fail the check below.
  fs::path stick = addVolume("STICK");
  desktop.volumeInfo[stick.string()].wholeDisk = "/dev/sdc";
  fs::path card = addVolume("RAW");
  desktop.volumeInfo[card.string()].wholeDisk = "/dev/sdb";
  writeFile(card / "setting" / "config.txt");

  app::WGAppDelegate& delegate = makeDelegate();
  const std::string fixedName = cardAccess->config().devicePath;
  // The fixed name is the fallback even though no such file exists: the fixture never creates
  // "no-card".
  EXPECT_EQ(cardAccess->cardDevice(), fixedName) << "nothing found yet";
  delegate.tsScanUsbKey();
  EXPECT_EQ(cardAccess->cardDevice(), "/dev/sdb");
  EXPECT_TRUE(logs.contains("Card disk: /dev/sdb"));

  // No scan runs between here and the check, so the existence of the fixed name has to be looked
  // up when cardDevice() is called.
  writeFile(fixedName);  // the udev rule's name appears
  EXPECT_EQ(cardAccess->cardDevice(), fixedName);
  // Removed again, or the last check would pass just because the fixed name takes precedence,
  // without showing that /dev/sdb was forgotten.
  fs::remove(fixedName);

  // The card is gone: a later scan forgets its disk.
  fs::remove_all(card / "setting");
  // The stick still reports /dev/sdc, so the check after this scan also shows that it does not
  // move up into the card's place.
  desktop.volumeInfo[card.string()].wholeDisk.clear();
  delegate.tsScanUsbKey();
  EXPECT_EQ(cardAccess->cardDevice(), fixedName);
}

TEST_F(Discovery, ASettingFolderWithoutSdFilesGivesThePlaceholder) {
  fs::path card = addVolume("RAW");
  writeFile(card / "setting" / "config.txt");
  app::WGAppDelegate& delegate = makeDelegate();
  delegate.applicationDidFinishLaunching();

  // Once this returns, discovery has run and the script has been written, so both can be checked
  // directly.
  desktop.finishPageLoad();

  // The placeholder counts as something found; with an empty list the alert would have been shown.
  EXPECT_TRUE(desktop.alerts.empty());
  EXPECT_EQ(lists.discovery.display, Texts{PLACEHOLDER_LABEL});
  EXPECT_EQ(lists.discovery.path, Texts{"ReadUnpartitionedSpace.sd"});
  EXPECT_EQ(lists.discovery.duration, Texts{"0"});
  EXPECT_TRUE(logs.contains("No File!"));
  EXPECT_NE(conf().find("defaultVideo = \"ReadUnpartitionedSpace.sd\";\ndefaultVideoDuration = 0;\n"),
            std::string::npos)
      << conf();
}

// The outcome depends on the names being taken in order: a.sd is listed, b.txt gives the
// placeholder and ends the reading, and c.sd is not reached. That makes two entries for three
// files.
TEST_F(Discovery, ReadingTheSettingFolderStopsAtTheFirstNameWithoutSd) {
  fs::path card = addVolume("RAW");
  writeFile(card / "setting" / "a.sd");
  writeFile(card / "setting" / "b.txt");
  writeFile(card / "setting" / "c.sd");

  app::WGAppDelegate& delegate = makeDelegate();
  delegate.tsScanUsbKey();

  EXPECT_EQ(delegate.sArray().size(), 2u);
  EXPECT_EQ(lists.discovery.path, (Texts{(card / "setting" / "a.sd").string(), "ReadUnpartitionedSpace.sd"}));
  // The placeholder stays behind a.sd although its label shows 2013 and a.sd was made just now, so
  // its label does not decide its position.
  EXPECT_EQ(lists.discovery.display.back(), PLACEHOLDER_LABEL);
}

TEST_F(Discovery, TheDeveloperTestFileStandsInWhenItExists) {
  fs::path card = addVolume("RAW");
  writeFile(card / "setting" / "config.txt");
  // Has to be set before makeDelegate(), which passes it on in the delegate's Config. The file is
  // really created, since its existence decides whether it replaces the placeholder.
  developerTestFile = addRecording(root / "dev" / "test.sd", DAY).string();

  makeDelegate().tsScanUsbKey();

  EXPECT_EQ(lists.discovery.path, Texts{*developerTestFile});
}

// The placeholder comes from a name without "sd", not from the lack of recordings. Here there is
// no name at all, so nothing is added.
TEST_F(Discovery, AnEmptySettingFolderAddsNothing) {
  fs::path card = addVolume("RAW");
  fs::create_directories(card / "setting");

  app::WGAppDelegate& delegate = makeDelegate();
  delegate.tsScanUsbKey();

  EXPECT_TRUE(delegate.sArray().empty());
  EXPECT_TRUE(lists.discovery.path.empty());
}

// --- the alert loop ---

TEST_F(Discovery, TheAlertAsksInTheLocalizedTexts) {
  desktop.translations = {{"Haven't detected any SD-card", "Aucune carte SD détectée"},
                          {"Retry", "Réessayer"},
                          {"Select file from folder", "Choisir un fichier dans un dossier"},
                          {"Quit", "Quitter"}};
  // Answers are button positions in the order checked below: 0 is Retry, 1 selects a file, 2 is
  // Quit.
  desktop.alertAnswers = {2};

  makeDelegate().runDiscoveryLoop();

  ASSERT_EQ(desktop.alerts.size(), 1u);
  const platform::AlertRequest& alert = desktop.alerts[0];
  EXPECT_EQ(alert.message, "Wayglint Mac Player");
  EXPECT_EQ(alert.informative, "Aucune carte SD détectée");
  EXPECT_EQ(alert.buttons, (Texts{"Réessayer", "Choisir un fichier dans un dossier", "Quitter"}));
}

TEST_F(Discovery, RetryScansAgainAndFindsACardInsertedMeanwhile) {
  desktop.alertAnswers = {0};
  fs::path recording;
  desktop.whileAlertShown = [&] {
    // The hook runs at every alert; without this guard a further alert would add the volume a
    // second time.
    if (!recording.empty()) return;
    recording = addRecording(addVolume("CARD") / "DCIM" / "100MEDIA" / "a.TS", DAY);
  };

  app::WGAppDelegate::Discovery result = makeDelegate().runDiscoveryLoop();

  EXPECT_EQ(result.outcome, Outcome::Found);
  EXPECT_EQ(desktop.alerts.size(), 1u);
  // The first scan finds nothing, the card appears during the alert, and Retry starts the second
  // scan. "(null)" stands for the source because no vSource.plist was written.
  EXPECT_EQ(logs.count("@@select SD TS= \n(null)"), 2u) << "one srcTSFile per scan";
  EXPECT_EQ(lists.discovery.path, Texts{recording.string()});
  EXPECT_FALSE(desktop.terminated());
}

TEST_F(Discovery, QuitEndsTheApplicationBeforeTheScriptAndTheMainPage) {
  // Retry scans again without a card, which brings up a second alert; that one is answered with
  // Quit.
  desktop.alertAnswers = {0, 2};
  app::WGAppDelegate& delegate = makeDelegate();
  delegate.applicationDidFinishLaunching();
  // Kept so that the last check can tell whether another page was loaded after Quit.
  std::string firstPage = desktop.lastUri;

  desktop.finishPageLoad();

  EXPECT_EQ(desktop.alerts.size(), 2u) << "Retry showed the alert again";
  EXPECT_TRUE(desktop.terminated());
  EXPECT_FALSE(confExists());
  EXPECT_EQ(desktop.lastUri, firstPage);
}

TEST_F(Discovery, SelectingAFileRegistersItAndWritesTheChoiceTail) {
  fs::path clip = addRecording(root / "home" / "clip.TS", DAY, 3 << 20);
  desktop.alertAnswers = {1};
  desktop.openAnswers = {platform::DialogResult{true, clip.string()}};
  app::WGAppDelegate& delegate = makeDelegate();
  delegate.applicationDidFinishLaunching();

  desktop.finishPageLoad();

  // An ASSERT, because the next line reads element 0.
  ASSERT_EQ(desktop.openRequests.size(), 1u);
  const platform::OpenDialogRequest& open = desktop.openRequests[0];
  EXPECT_EQ(open.fileTypes, (Texts{"TS", "sd"}));
  EXPECT_FALSE(open.canChooseFolders);
  EXPECT_EQ(open.startFolder, folders.home);

  // A chosen file is registered without the grouping of a scan, where even a single recording
  // would get "+ ".
  EXPECT_EQ(lists.discovery.display, Texts{label(DAY)}) << "no start mark";
  EXPECT_EQ(lists.discovery.path, Texts{clip.string()});
  EXPECT_EQ(lists.discovery.duration, Texts{"3"});
  EXPECT_TRUE(logs.contains("TS selected "));
  std::string script = conf();
  EXPECT_NE(script.find("defaultVideo = \"" + clip.string() + "\";\ndefaultVideoDuration = 3;\nhaveChoose = true;\n"),
            std::string::npos)
      << script;
  // The choice tail takes the place of the list arrays, which are written when nothing was chosen.
  EXPECT_EQ(script.find("ts_display"), std::string::npos);
  EXPECT_EQ(desktop.lastUri, app::mainPageAddress(folders.resources, serverPort, "en", RUN_KEY));
  EXPECT_FALSE(desktop.terminated());
}

TEST_F(Discovery, CancellingTheOpenDialogEndsTheApplication) {
  // No open answer is queued, so the dialog ends as cancelled. The one alert answer is enough
  // because cancelling does not go back to the alert.
  desktop.alertAnswers = {1};

  EXPECT_EQ(makeDelegate().runDiscoveryLoop().outcome, Outcome::Terminated);
  EXPECT_TRUE(desktop.terminated());
}

TEST_F(Discovery, AnOpenDialogWithoutAFileScansAgain) {
  desktop.alertAnswers = {1, 2};
  // Accepted but without a path, unlike a cancelled dialog: the loop goes round again and needs
  // the second alert answer to end.
  desktop.openAnswers = {platform::DialogResult{true, std::nullopt}};

  EXPECT_EQ(makeDelegate().runDiscoveryLoop().outcome, Outcome::Terminated);
  EXPECT_EQ(desktop.alerts.size(), 2u);
}

// The path holds both ".sd" and ".TS" and fits neither kind. The loop still ends after this one
// choice and the application goes on, with empty lists and no haveChoose in the script.
TEST_F(Discovery, APathWithBothSdAndTsIsNotRegistered) {
  fs::path odd = addRecording(root / "home" / "clip.sd.TS", DAY);
  desktop.alertAnswers = {1};
  desktop.openAnswers = {platform::DialogResult{true, odd.string()}};
  app::WGAppDelegate& delegate = makeDelegate();
  delegate.applicationDidFinishLaunching();

  desktop.finishPageLoad();

  EXPECT_TRUE(lists.discovery.path.empty());
  std::string script = conf();
  EXPECT_NE(script.find("ts_display = [];\nts_path = [];\nts_duration = [];\n"), std::string::npos) << script;
  EXPECT_EQ(script.find("haveChoose"), std::string::npos);
  EXPECT_FALSE(desktop.terminated());
}

TEST_F(Discovery, SrcTSFileLogsTheRememberedSourceAndHidesTheOpenButtonLater) {
  ASSERT_TRUE(platform::writeStringList((root / "Documents" / "vSource.plist").string(), {"/media/CARD/a.TS"}));
  app::WGAppDelegate& delegate = makeDelegate();

  delegate.srcTSFile();

  EXPECT_TRUE(logs.contains("@@select SD TS= \n/media/CARD/a.TS"));
  // The page call is only posted by srcTSFile(); it reaches the page when runPosted() works off
  // the queue.
  EXPECT_TRUE(desktop.events().empty());
  desktop.runPosted();
  EXPECT_EQ(desktop.events(), Texts{"page hideOpebBtn(hideOpebBtn123)"});
}

}  // namespace
}  // namespace q58::testing
