// Snapshots and recording backup with the fake desktop's scripted save dialogs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "ServerTestSupport.h"

using namespace q58;
using namespace q58::server;
using namespace q58::server::testing;

namespace {

using SaveAnswer = platform::FakeDesktop::SaveAnswer;

// Scripts a dialog that ends in OK at `location`. The folders in `shown` are reported before the
// answer as directory changes, in order, so the last one is what DirPath.plist holds when OK is
// handled.
SaveAnswer ok(const fs::path& location, std::vector<std::string> shown) {
  return SaveAnswer{platform::DialogResult{true, location.string()}, std::move(shown)};
}

// Scripts a dialog that ends without a location. With no folder in `shown`, the dialog leaves no
// DirPath.plist behind, which the cancel tests below rely on for their error lines.
SaveAnswer cancel(std::vector<std::string> shown = {}) {
  return SaveAnswer{platform::DialogResult{false, std::nullopt}, std::move(shown)};
}

// ---------------------------------------------------------------------------------------
// Lenient Base64

TEST(DecodeBase64Lenient, SkipsForeignCharactersAndDecodesShortFinalGroups) {
  struct Case {
    const char* text;
    // A std::string and not a C string, so that the three zero bytes expected for "AAAA" count in
    // the comparison instead of ending it.
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QUI", "AB"},
      {"QQ==", "A"},
      {"QQ", "A"},
      {"Q", ""},  // one character gives no byte
      {"QUJDRA", "ABCD"},
      {"QU JD\r\nRA==", "ABCD"},
      {"Q=U=J=D", "ABC"},
      {"QUJD====QUJD", "ABCABC"},
      {"-_QUJD.", "ABC"},  // the URL-safe letters are not in the alphabet
      {"+/+/", "\xfb\xff\xbf"},
      {"////", "\xff\xff\xff"},
      {"AAAA", std::string(3, '\0')},
      {"QUJD%3D", "ABC\xdc"},  // an escape's letters and digits are decoded as text
  };
  // Two results worked out: "+/+/" is 62, 63, 62, 63, whose bits regroup to fb ff bf. In "QUJD%3D"
  // the "%" is skipped and "3D" is left as a short final group: 55 and 3 give 55 * 4 + 0 = 220,
  // which is dc. A "=" is skipped like a foreign character and does not end the decoding, hence
  // "ABCABC" for the text with four of them in the middle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeBase64Lenient(c.text), c.bytes);
  }
}

// ---------------------------------------------------------------------------------------
// "/save.html"

struct SnapshotFixture : ServerFixture {
  // The file names expected below are built on this one time, so the tests hold only while the
  // connection sees it as the current time.
  const std::string stamp = "2015-03-02_10-00-00";
  std::string pending() const { return doc("temp/Img " + stamp + ".jpg"); }
  fs::path target = root / "Pictures";

  void SetUp() override { fs::create_directories(target); }

  // Runs a whole transfer: one piece, then the end marker. The default text decodes to "ABC",
  // which the tests look for wherever the picture ends up.
  void pendingSnapshot(const std::string& base64 = "QUJD") {
    get("/save.html?pic=" + base64);
    get("/save.html?pic=end");
  }
};

// The split falls inside a group of four characters on purpose. Decoded one by one, "QU" and "JD"
// would give "A$"; joined first, they give "ABC".
TEST_F(SnapshotFixture, PiecesAccumulateAndEndMakesThePendingPicture) {
  get("/save.html?pic=data:image/jpeg;base64,QU");
  get("/save.html?pic=JD");
  // Pieces are stored as they came, prefix included. Stripping and decoding wait for the end
  // marker, because a prefix or a group may be spread over several pieces.
  EXPECT_EQ(slurp(doc("jpeg_text0921.txt")), "data:image/jpeg;base64,QUJD");
  EXPECT_FALSE(fs::exists(doc("temp")));

  log::Capture capture;
  auto reply = get("/save.html?pic=end");
  EXPECT_TRUE(asDocumentRoot(reply));
  EXPECT_EQ(slurp(pending()), "ABC");
  // The picture's path is recorded on disk and not just in the connection, so a dialog opened
  // later through another connection can still find it.
  EXPECT_EQ(platform::readStringList(doc("Image.plist")), std::vector<std::string>{pending()});
  EXPECT_FALSE(fs::exists(doc("jpeg_text0921.txt")));
  // The whole log is compared, so this also fixes the order: the picture is written and recorded
  // first, and the text it came from is deleted last.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "img.\n" + pending(),
                                 "Image= \n" + doc("Image.plist"),
                                 "@@IMG Path.\n(\n    " + pending() + "\n)",
                                 "Delete File.",
                             }));
}

TEST_F(SnapshotFixture, ThePrefixIsDroppedOnlyAtTheStart) {
  // In the first case the prefix itself is cut in two, so it can be recognised only in the joined
  // text. The last case takes its expected bytes from the decoder, fed the prefix without ":", ";"
  // and ",", which are the characters the decoder skips.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string bytes;
  } cases[] = {
      {"with prefix", {"data:image/jpeg;", "base64,QUJD"}, "ABC"},
      {"without prefix", {"QU", "JD"}, "ABC"},
      // Elsewhere its letters and digits are decoded with the rest.
      {"prefix later", {"QUJD", "data:image/jpeg;base64,"},
       decodeBase64Lenient("QUJDdataimage/jpegbase64")},  // "/" is in the alphabet
  };
  // The cases share one picture path, since the time in its name does not move: each end
  // overwrites the picture of the case before. The text does not carry over, because the end also
  // deletes the text file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& piece : c.pieces) get("/save.html?pic=" + piece);
    get("/save.html?pic=end");
    EXPECT_EQ(slurp(pending()), c.bytes);
  }
}

TEST_F(SnapshotFixture, EndTwiceGivesAnEmptyPictureAndOnlyEndItselfIsTheMarker) {
  pendingSnapshot();
  log::Capture capture;
  get("/save.html?pic=end");
  // The first end deleted the text file, so the second has nothing to decode and replaces the
  // "ABC" picture with an empty one.
  EXPECT_EQ(slurp(pending()), "");
  // Checked apart from the content, so that an empty picture is not mistaken for no picture.
  EXPECT_TRUE(fs::exists(pending()));
  // The text file was already gone, so its deletion fails. That is logged and stops nothing.
  EXPECT_EQ(capture.lines().back(), "Error when Deleting File.");

  get("/save.html?pic=endQUJD");  // a piece, not the marker
  // The marker is compared as a whole and not as a prefix. This piece therefore starts a new text
  // file.
  EXPECT_EQ(slurp(doc("jpeg_text0921.txt")), "endQUJD");
}

TEST_F(SnapshotFixture, PiecesOfAnUnfinishedTransferLeadTheNextOne) {
  get("/save.html?pic=QUJD");  // never ended by this transfer
  get("/save.html?pic=RA");
  get("/save.html?pic=end");
  // Nothing marks the start of a transfer, so leftover text is joined to what follows: "QUJD" and
  // "RA" are decoded as "QUJDRA".
  EXPECT_EQ(slurp(pending()), "ABCD");
}

// The text file stops growing at the cap: a piece that would pass it is refused and
// logged, the answer stays the same, and a piece that fits is still taken.
TEST_F(SnapshotFixture, PiecesPastTheCapAreRefused) {
  const std::string text = doc("jpeg_text0921.txt");
  put(text, "");
  // Leaves room for exactly four characters. The six of "QUJDRA" would pass the cap by two, while
  // the four of "QUJD" land right on it, which is still allowed.
  fs::resize_file(text, MyHTTPConnection::MAX_SNAPSHOT_TEXT - 4);  // sparse: no 32 MiB written
  log::Capture capture;
  EXPECT_TRUE(asDocumentRoot(get("/save.html?pic=QUJDRA")));
  // A refused piece is dropped whole. The part that would have fitted is not written either.
  EXPECT_EQ(fs::file_size(text), MyHTTPConnection::MAX_SNAPSHOT_TEXT - 4);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                 "Snapshot piece refused: jpeg_text0921.txt would pass 33554432 bytes."});
  EXPECT_TRUE(asDocumentRoot(get("/save.html?pic=QUJD")));
  EXPECT_EQ(fs::file_size(text), MyHTTPConnection::MAX_SNAPSHOT_TEXT);
  // Still the one line from the refusal: a piece that is accepted logs nothing.
  EXPECT_EQ(capture.lines().size(), 1u);
}

// The request itself only posts work; the dialog, the move and the clean-up happen in runPosted().
// A test that checks files or requests before that call would find nothing done.
TEST_F(SnapshotFixture, OkMovesThePictureAndCleansUp) {
  pendingSnapshot();
  // The dialog passes through two folders. Each change rewrites DirPath.plist, so the picture goes
  // to the second, as the log below shows.
  desktop.saveAnswers.push_back(ok(target / "Img 2015-03-02_10-00-00.jpg", {(root / "elsewhere").string(), target.string()}));
  auto reply = get("/shotpath.html");
  EXPECT_TRUE(asDocumentRoot(reply));
  // Starts after the request, so that the expected list holds just what the posted work logs.
  log::Capture capture;
  EXPECT_EQ(desktop.runPosted(), 1u);

  ASSERT_EQ(desktop.saveRequests.size(), 1u);
  const auto& dialog = desktop.saveRequests[0];
  EXPECT_EQ(dialog.proposedName, "Img 2015-03-02_10-00-00.jpg");
  EXPECT_EQ(dialog.extension, "jpg");
  EXPECT_EQ(dialog.nameLabel, "Image Name");
  EXPECT_EQ(dialog.title, "Snapshot");
  // No OK has been given yet, so FixedSnap.plist does not exist and there is no folder to propose.
  // The log shows this as "(null)".
  EXPECT_FALSE(dialog.startFolder);

  fs::path saved = target / "Img 2015-03-02_10-00-00.jpg";
  EXPECT_EQ(slurp(saved), "ABC");
  // A move that succeeds ends the pending state: the picture's folder and both records go, so
  // asking for the dialog again would find no snapshot.
  for (auto gone : {doc("temp"), doc("Image.plist"), doc("DirPath.plist")}) EXPECT_FALSE(fs::exists(gone)) << gone;
  // This record outlives the clean-up, because the next dialog takes its starting folder from it.
  EXPECT_EQ(platform::readStringList(tmp("FixedSnap.plist")), std::vector<std::string>{target.string()});
  ASSERT_EQ(desktop.alerts.size(), 1u);
  EXPECT_EQ(desktop.alerts[0].message, "\n Snapshot Success.");
  EXPECT_EQ(desktop.alerts[0].buttons, std::vector<std::string>{"OK"});
  // The success message is shown in the warning style too; the test holds the code to that.
  EXPECT_EQ(desktop.alerts[0].style, platform::AlertStyle::Warning);
  std::string dirPath = doc("DirPath.plist");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "Select Snap Path.",
                                 "srcImg. \n" + pending(),
                                 "Image exist.",
                                 "Img name=\nImg 2015-03-02_10-00-00.jpg",
                                 "FixedSnap= \n(null)",
                                 "Directory Change.\n" + (root / "elsewhere").string(),
                                 "DirPath Data= \n" + dirPath,
                                 "@@DirPath\n(\n    " + (root / "elsewhere").string() + "\n)",
                                 "Directory Change.\n" + target.string(),
                                 "DirPath Data= \n" + dirPath,
                                 "@@DirPath\n(\n    " + target.string() + "\n)",
                                 "Save Img.\nImg 2015-03-02_10-00-00.jpg",
                                 "My IMG path= \n" + target.string(),
                                 "FixedSnap at (\n    " + target.string() + "\n)\n",
                                 "mfixSnap= \n" + target.string(),
                                 "IMG move ok.\n" + saved.string(),
                                 "Delete plistPath / Imageplist File.",
                                 " ## Delete temp",
                             }));
}

// A failed move must lose neither picture: the file at the target keeps its bytes, and the
// snapshot stays pending with its records so that the user can choose another name.
TEST_F(SnapshotFixture, ATakenNameFailsTheMoveAndKeepsTheSnapshotPending) {
  pendingSnapshot();
  put(target / "mine.jpg", "precious");
  desktop.saveAnswers.push_back(ok(target / "mine.jpg", {target.string()}));
  get("/shotpath.html");
  log::Capture capture;
  desktop.runPosted();
  EXPECT_EQ(slurp(target / "mine.jpg"), "precious");
  EXPECT_EQ(capture.lines().back(), "IMG move fail..");
  // Never replaced, and the user is told so.
  ASSERT_EQ(desktop.alerts.size(), 1u);
  EXPECT_EQ(desktop.alerts[0].message, "“mine.jpg” already exists.");
  EXPECT_EQ(desktop.alerts[0].informative, "Nothing was written to " + target.string() + ".");
  for (auto kept : {pending(), doc("Image.plist"), doc("DirPath.plist")}) EXPECT_TRUE(fs::exists(kept)) << kept;

  // The next dialog starts in the folder of the last OK, although its move failed, and
  // may move the same picture.
  desktop.saveAnswers.push_back(ok(target / "other.jpg", {}));
  get("/shotpath.html");
  desktop.runPosted();
  // The folder is remembered when OK arrives, before the outcome of the move is known.
  EXPECT_EQ(desktop.saveRequests.back().startFolder, target.string());
  EXPECT_EQ(slurp(target / "other.jpg"), "ABC");
}

// With no folder reported there is no DirPath.plist to read, so the folder is taken from the
// location itself, and it is remembered like a reported one.
TEST_F(SnapshotFixture, OkWithoutAReportedFolderUsesTheChosenLocationsFolder) {
  pendingSnapshot();
  desktop.saveAnswers.push_back(ok(target / "shot.jpg", {}));
  get("/shotpath.html");
  desktop.runPosted();
  EXPECT_EQ(slurp(target / "shot.jpg"), "ABC");
  EXPECT_EQ(platform::readFirstString(tmp("FixedSnap.plist")), target.string());
}

TEST_F(SnapshotFixture, CancelDiscardsTheSnapshotAndItsRecords) {
  pendingSnapshot();
  // Placed by hand, because no step of this test makes it. Cancel deletes it along with the
  // snapshot's own records.
  put(doc("Sprite.plist"), "x");
  desktop.saveAnswers.push_back(cancel({target.string()}));
  get("/shotpath.html");
  log::Capture capture;
  desktop.runPosted();
  for (auto gone : {pending(), doc("Image.plist"), doc("DirPath.plist"), doc("temp"), doc("Sprite.plist")})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  // Kept in one variable so that both iterators below belong to the same vector. The last five
  // lines are the clean-up; what the dialog logged before them is covered by the OK test.
  auto lines = capture.lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()), (std::vector<std::string>{
                                                                         "Delete plistPath.##",
                                                                         " ## Delete Image.plist",
                                                                         " ## Delete DirPath.plist",
                                                                         " ## Delete ShotDirectory",
                                                                         " ## Delete Sprite.plist",
                                                                     }));
}

// The steps of the clean-up do not depend on each other. A failed one is logged and the next is
// tried, so the records do not outlive a cancel just because one file was missing.
TEST_F(SnapshotFixture, CancelOnAnotherConnectionStillAttemptsEveryStep) {
  pendingSnapshot();
  connection = newConnection();  // knows no pathForPic
  desktop.saveAnswers.push_back(cancel());
  get("/shotpath.html");
  log::Capture capture;
  desktop.runPosted();
  auto lines = capture.lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()), (std::vector<std::string>{
                                                                         "Error when Deleting File.##",
                                                                         " ## Delete Image.plist",
                                                                         " ## Error when Deleting DirPath.plist",
                                                                         " ## Delete ShotDirectory",
                                                                         " ## Error when Deleting Sprite.plist",
                                                                     }));
  // The picture could not be deleted by its path, which the new connection does not know, but it
  // goes with its folder.
  EXPECT_FALSE(fs::exists(doc("temp")));
}

TEST_F(SnapshotFixture, NoPendingSnapshotOnlyLogs) {
  log::Capture capture;
  get("/shotpath.html");
  desktop.runPosted();
  EXPECT_TRUE(desktop.saveRequests.empty());
  // Without a snapshot the work ends before a dialog is opened, which is why no answer is scripted
  // here.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Select Snap Path.", "No pending snapshot."}));
}

// ---------------------------------------------------------------------------------------
// Backup

struct BackupFixture : ServerFixture {
  // The folder and the file both have spaces in their names, so each backup through name() also
  // passes through the escaping.
  fs::path recordings = root / "My Trips";
  fs::path target = root / "Backup";
  std::string source = (recordings / "front cam 01.TS").string();

  void SetUp() override {
    fs::create_directories(recordings);
    fs::create_directories(target);
    put(source, "recording bytes");
  }

  // The page sends three characters of its own, then the path with spaces as "%20".
  void name(const std::string& path) {
    std::string escaped;
    // Spaces alone are escaped, as the page does it. The one-character string gives both branches
    // of the conditional the same type.
    for (char c : path) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    get("/copyTSFile.html?log=ts:" + escaped);
  }

  // Plays a backup from the request to its outcome. The first runPosted() shows the dialog and
  // starts the copy; the second handles what the worker posted, such as the alert, the log lines
  // and the removal of the records. Leaving out the second would make a finished copy look as if
  // it had no outcome.
  void backup(SaveAnswer answer) {
    desktop.saveAnswers.push_back(std::move(answer));
    EXPECT_TRUE(asDocumentRoot(get("/copyfile.html")));
    EXPECT_GE(desktop.runPosted(), 1u);
    // The copy runs on its own thread; its outcome comes back as main-thread work.
    EXPECT_TRUE(copyEnded());
    desktop.runPosted();
  }

  // Any state but Copying counts as ended, including the one before a first copy, so a cancelled
  // dialog does not wait here. The limit turns a stuck worker into a failed test instead of a
  // hang.
  bool copyEnded() {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
      if (services->backup->progress().state != BackupCopier::State::Copying) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST_F(BackupFixture, ARecordingWithSpacesIsCopiedWhereTheUserChooses) {
  name(source);
  log::Capture capture;
  backup(ok(target / "front cam 01.TS", {target.string()}));

  const auto& dialog = desktop.saveRequests.at(0);
  EXPECT_EQ(dialog.proposedName, "front cam 01.TS");
  EXPECT_EQ(dialog.extension, "TS");
  EXPECT_EQ(dialog.nameLabel, "File Name");
  EXPECT_EQ(dialog.title, "File Backup");
  EXPECT_FALSE(dialog.startFolder);

  fs::path copy = target / "front cam 01.TS";
  EXPECT_EQ(slurp(copy), "recording bytes");
  // A backup copies where a snapshot moves: the recording has to be there afterwards.
  EXPECT_TRUE(fs::exists(source));
  // Success uses up the named recording. Another backup needs name() again, as the test of the
  // starting folders does.
  EXPECT_FALSE(fs::exists(doc("vSource.plist")));
  EXPECT_FALSE(fs::exists(doc("DirPath.plist")));
  EXPECT_EQ(platform::readStringList(tmp("FixedBackup.plist")), std::vector<std::string>{target.string()});
  ASSERT_EQ(desktop.alerts.size(), 1u);
  EXPECT_EQ(desktop.alerts[0].message, "\n File Backup Success.");
  EXPECT_EQ(desktop.alerts[0].buttons, std::vector<std::string>{"OK"});
  std::string dirPath = doc("DirPath.plist");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "Copy click.",
                                 "select TS= \n" + source,
                                 "TS File exist.",
                                 "TS Filename=\nfront cam 01.TS",
                                 "FixedBackup= \n(null)",
                                 "Directory Change.\n" + target.string(),
                                 "DirPath Data= \n" + dirPath,
                                 "@@DirPath\n(\n    " + target.string() + "\n)",
                                 "Save TS=\nfront cam 01.TS",
                                 "My path= \n" + target.string(),
                                 "FixedBackup at (\n    " + target.string() + "\n)\n",
                                 "mfixPath= \n" + target.string(),
                                 "ts copy ok.\n" + copy.string(),
                                 "Delete plistPath / dirPlistPath File.",
                             }));
}

// The browser escapes what the page leaves as it is: a recording under "Vidéos" arrives as
// "Vid%C3%A9os". Escapes are decoded as UTF-8; a "%" that starts no escape stays itself.
TEST_F(BackupFixture, EscapedPathsAreDecodedAsUtf8) {
  struct Case {
    std::string folder, file, sent;
  };
  const Case cases[] = {
      {"Vidéos", "trajet été.TS", "Vid%C3%A9os/trajet%20%C3%A9t%C3%A9.TS"},
      {"My Trips", "front cam 01.TS", "My%20Trips/front%20cam%2001%2ETS"},
      {"Vidéos", "50%.TS", "Vid%C3%A9os/50%25.TS"},
      {"cent pour cent", "100%.TS", "cent%20pour%20cent/100%.TS"},  // as a page that escapes only spaces sends it
  };
  // The cases do not disturb each other, because a successful copy removes both records. In
  // "100%.TS" the "%" is followed by ".T", which are not two hexadecimal digits, so it is kept; in
  // "50%25.TS" the escape itself stands for the "%".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    fs::path folder = root / c.folder;
    fs::create_directories(folder);
    put(folder / c.file, "bytes of " + c.file);
    get("/copyTSFile.html?log=ts:" + root.string() + "/" + c.sent);
    log::Capture capture;
    backup(ok(target / c.file, {target.string()}));
    EXPECT_TRUE(capture.contains("select TS= \n" + (folder / c.file).string())) << log::describe(capture.lines());
    EXPECT_TRUE(capture.contains("TS File exist."));
    EXPECT_EQ(slurp(target / c.file), "bytes of " + c.file);
  }
}

TEST_F(BackupFixture, ATakenNameIsLeftAloneAndTheRequestStaysOpen) {
  name(source);
  put(target / "front cam 01.TS", "older backup");
  log::Capture capture;
  backup(ok(target / "front cam 01.TS", {target.string()}));
  EXPECT_EQ(slurp(target / "front cam 01.TS"), "older backup");
  EXPECT_EQ(capture.lines().back(), "ts copy fail..");
  ASSERT_EQ(desktop.alerts.size(), 1u);
  EXPECT_EQ(desktop.alerts[0].message, "“front cam 01.TS” already exists.");
  EXPECT_EQ(desktop.alerts[0].informative, "Nothing was written to " + target.string() + ".");
  EXPECT_EQ(desktop.alerts[0].buttons, std::vector<std::string>{"OK"});
  // Both records stay after a failure, so the next dialog can be opened without naming the
  // recording again.
  EXPECT_TRUE(fs::exists(doc("vSource.plist")));
  EXPECT_TRUE(fs::exists(doc("DirPath.plist")));
  // The starting folder is remembered from that OK, although the copy failed.
  backup(cancel());
  EXPECT_EQ(desktop.saveRequests.back().startFolder, target.string());
}

TEST_F(BackupFixture, TheTakenNameAlertIsLocalized) {
  // The key is the English text with its "%s" still in place. The translation therefore has to be
  // looked up before the name is filled in; the other way round, no key would match.
  desktop.translations["“%s” already exists."] = "« %s » existe déjà.";
  desktop.translations["Nothing was written to %s."] = "Rien n’a été écrit dans %s.";
  name(source);
  put(target / "front cam 01.TS", "older backup");
  backup(ok(target / "front cam 01.TS", {target.string()}));
  ASSERT_EQ(desktop.alerts.size(), 1u);
  EXPECT_EQ(desktop.alerts[0].message, "« front cam 01.TS » existe déjà.");
  EXPECT_EQ(desktop.alerts[0].informative, "Rien n’a été écrit dans " + target.string() + ".");
}

// Cancel treats the two records differently: the folder record belongs to this dialog and goes,
// the recording's name stays. With a snapshot, cancel gives up the picture as well.
TEST_F(BackupFixture, CancelKeepsTheRecordingForTheNextDialog) {
  name(source);
  log::Capture capture;
  backup(cancel({target.string()}));
  EXPECT_EQ(capture.lines().back(), "% Delete DirPath.plist");
  EXPECT_FALSE(fs::exists(doc("DirPath.plist")));
  EXPECT_TRUE(fs::exists(doc("vSource.plist")));
  backup(cancel());
  // This dialog reported no folder, so there was no record to delete. The failed deletion is
  // logged and does no harm.
  EXPECT_EQ(capture.lines().back(), "% Error when Deleting DirPath.plist");
  EXPECT_EQ(desktop.saveRequests.back().proposedName, "front cam 01.TS");
}

TEST_F(BackupFixture, StartingFoldersAreRememberedFromTheLastOk) {
  fs::path second = root / "Second";
  fs::create_directories(second);
  name(source);
  backup(ok(target / "a.TS", {target.string()}));
  name(source);
  backup(ok(second / "b.TS", {second.string()}));
  name(source);
  backup(cancel());
  ASSERT_EQ(desktop.saveRequests.size(), 3u);
  EXPECT_FALSE(desktop.saveRequests[0].startFolder);
  EXPECT_EQ(desktop.saveRequests[1].startFolder, target.string());
  // Each OK replaces the remembered folder, so the third dialog starts in the second one and not
  // in the first.
  EXPECT_EQ(desktop.saveRequests[2].startFolder, second.string());
}

TEST_F(BackupFixture, TheDirectoryRecordIsSharedWithTheSnapshotDialog) {
  // A failed snapshot move keeps its directory record...
  get("/save.html?pic=QUJD");
  get("/save.html?pic=end");
  // The name is taken beforehand to make the move fail, since a successful one would remove the
  // directory record.
  put(target / "taken.jpg", "");
  desktop.saveAnswers.push_back(ok(target / "taken.jpg", {target.string()}));
  get("/shotpath.html");
  desktop.runPosted();
  ASSERT_EQ(platform::readFirstString(doc("DirPath.plist")), target.string());
  // ...which a backup dialog reporting no folder of its own takes as its target.
  name(source);
  backup(ok(root / "ignored" / "kept name.TS", {}));
  // The record gives the folder and the chosen location gives just the file name. The location's
  // own folder, "ignored", is used only when there is no record.
  EXPECT_EQ(slurp(target / "kept name.TS"), "recording bytes");
}

// A copy's callback may own the copier, as the backup flow's does through the connection
// services. Once the outcome shows, the worker holds none of it: whoever then lets the
// copier go destroys it on their own thread. On the worker's, it would join itself.
TEST_F(BackupFixture, TheCopyLetsItsCallbackGoBeforeTheOutcomeShows) {
  // Notes the copier's state when the callback that holds it is destroyed.
  class Witness {
   public:
    Witness(const BackupCopier& copier, std::optional<BackupCopier::State>& seen) : copier_(copier), seen_(seen) {}
    // Without copies there is a single destruction, so the state noted is the one at the moment
    // the callback really goes.
    Witness(const Witness&) = delete;
    ~Witness() { seen_ = copier_.progress().state; }

   private:
    const BackupCopier& copier_;
    std::optional<BackupCopier::State>& seen_;
  };
  // Written on the worker and read here after the copy shows Done. It would be empty if the
  // callback were still alive then, and Done if it had been released too late.
  std::optional<BackupCopier::State> seenAtRelease;
  auto copier = std::make_shared<BackupCopier>();
  std::weak_ptr<BackupCopier> watched = copier;
  // Held by a shared pointer so that the callback can be copied although a Witness cannot. The
  // witness refers to the copier without owning it, so it adds no owner to the count checked at
  // the end.
  auto witness = std::make_shared<Witness>(*copier, seenAtRelease);
  // The callback owns the copier that stores it, a cycle that ends when the worker lets the
  // callback go. The witness is moved in, so nothing here keeps it alive longer.
  ASSERT_TRUE(copier->start(source, (target / "copy.TS").string(),
                            [owner = copier, witness = std::move(witness)](BackupCopier::State) {}));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (copier->progress().state == BackupCopier::State::Copying && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(copier->progress().state, BackupCopier::State::Done);
  EXPECT_EQ(seenAtRelease, BackupCopier::State::Copying);
  copier.reset();
  EXPECT_TRUE(watched.expired());  // the test's was the last owner
  EXPECT_EQ(slurp(target / "copy.TS"), "recording bytes");
}

TEST_F(BackupFixture, NoRecordingNamedOnlyLogs) {
  log::Capture capture;
  get("/copyfile.html");
  desktop.runPosted();
  // Shorter than the three characters that stand before a path, so it names no recording. It has
  // to be treated like a missing file and not be cut at a position past its end.
  platform::writeStringList(doc("vSource.plist"), {"ts"});
  get("/copyfile.html");
  desktop.runPosted();
  EXPECT_TRUE(desktop.saveRequests.empty());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Copy click.", "No recording named for backup.", "Copy click.",
                                                       "No recording named for backup."}));
}

TEST_F(BackupFixture, PropertyListsAreStandardXmlWithOneString) {
  name(source);
  std::string xml = slurp(doc("vSource.plist"));
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << xml;
  EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
  // The record keeps the text as it was sent, with its three leading characters and its escapes.
  // They are taken off and decoded when the backup reads it.
  std::string escaped = "ts:" + (root / "My%20Trips" / "front%20cam%2001.TS").string();
  EXPECT_NE(xml.find("<array>\n\t<string>" + escaped + "</string>\n</array>"), std::string::npos) << xml;
}

// ---------------------------------------------------------------------------------------
// The backup copy on its worker thread, through a sink that lets the test decide when each
// chunk may pass: the progress advances chunk by chunk, a cancel or a failed write leaves
// no file, and a copy that ends leaves an identical one.

// Passes writes to a real file when the test allows them; fails from a given write on.
class SlowSink : public CopySink {
 public:
  // The test's hold on the worker. Each permit lets one write pass, and permits given early are
  // kept for later writes; once open, writes no longer need any. One gate serves all copies of a
  // test, so `writes` keeps counting from one copy to the next.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    size_t allowed = 0;
    bool open = false;
    // Set by the test without the lock, so it may be changed only while no copy is running.
    size_t failFrom = SIZE_MAX;  // the write (counted from 0) that fails, and all after it
    size_t writes = 0;
    void allow(size_t n) {
      std::lock_guard lock(mutex);
      allowed += n;
      changed.notify_all();
    }
    void openAll() {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
  };
  SlowSink(std::unique_ptr<CopySink> file, std::shared_ptr<Gate> gate) : file_(std::move(file)), gate_(std::move(gate)) {}
  // Waits for a permit before passing the data on. After 30 seconds without one the write fails,
  // so a test that forgets a permit ends with a failed copy and does not block for ever.
  bool write(const char* data, size_t size) override {
    std::unique_lock lock(gate_->mutex);
    if (!gate_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate_->open || gate_->allowed > 0; }))
      return false;
    // With the gate open there may be no permit to take, and counting down from zero would wrap
    // round to a huge number.
    if (gate_->allowed > 0) --gate_->allowed;
    // A failing write still uses its permit and is counted, so the test has to allow it like the
    // others.
    if (gate_->writes++ >= gate_->failFrom) return false;
    // The lock is not held during the file write, so the test can give permits meanwhile.
    lock.unlock();
    return file_->write(data, size);
  }
  // Ending and discarding are not held back and go to the real sink, so what the tests find in the
  // folder is its own doing.
  bool finish() override { return file_->finish(); }
  void discard() override { file_->discard(); }

 private:
  std::unique_ptr<CopySink> file_;
  std::shared_ptr<Gate> gate_;
};

struct SlowBackupFixture : BackupFixture {
  static constexpr size_t CHUNK = 4096;
  std::shared_ptr<SlowSink::Gate> gate = std::make_shared<SlowSink::Gate>();
  std::string recording;  // ten chunks and a bit
  fs::path copy = target / "front cam 01.TS";

  void SetUp() override {
    BackupFixture::SetUp();
    // 10 * 4096 + 123 = 41083 bytes, so eleven writes, the last a short one. 4096 is not a
    // multiple of 26, and each of the eleven chunks starts at a different letter, so a lost,
    // repeated or swapped chunk shows in the comparison.
    for (size_t i = 0; recording.size() < 10 * CHUNK + 123; ++i) recording += static_cast<char>('a' + i % 26);
    put(source, recording);
    auto slow = std::make_shared<ConnectionServices>(*services);
    // Replaces the copier in a copy of the services. The small chunk size makes the progress
    // countable, and a file that cannot be opened is passed on as null, just as the plain sink
    // reports it.
    slow->backup = std::make_shared<BackupCopier>(
        [gate = gate](const std::string& path) -> std::unique_ptr<CopySink> {
          auto file = openFileSink(path);
          if (!file) return nullptr;
          return std::make_unique<SlowSink>(std::move(file), gate);
        },
        CHUNK);
    services = slow;
    // Made after the services are replaced, so that its requests reach the slow copier.
    connection = newConnection();
    name(source);
  }
  void TearDown() override {
    // Must come before stop(): a worker waiting at the gate could not end until its wait ran out.
    gate->openAll();
    services->backup->stop();  // as the server does when it stops
  }

  // Shows the dialog and starts the copy; the copy then waits at its first write.
  void startCopy() {
    desktop.saveAnswers.push_back(ok(copy, {target.string()}));
    get("/copyfile.html");
    desktop.runPosted();
  }
  std::string progress() { return asData(get("/backup_progress.html"))->body; }
  bool waitFor(const std::function<bool()>& condition) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the limit, in case the condition came true during the final sleep.
    return condition();
  }
  // The count grows after a write has gone through, so reaching it also means that the worker is
  // on its way to the next write or waits there.
  bool copiedIs(std::uint64_t bytes) {
    return waitFor([&] { return services->backup->progress().copied == bytes; });
  }
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
  }
  bool ended() { return waitFor([&] { return services->backup->progress().state != BackupCopier::State::Copying; }); }
};

TEST_F(SlowBackupFixture, ProgressAdvancesAndTheCopyEndsIdentical) {
  log::Capture capture;
  const std::string total = std::to_string(recording.size());
  EXPECT_EQ(progress(), R"({"flow":0,"state":"idle","name":"","copied":0,"total":0})");
  startCopy();
  EXPECT_EQ(progress(), R"({"flow":1,"state":"copying","name":"front cam 01.TS","copied":0,"total":)" + total + "}");
  EXPECT_EQ(asData(get("/backup_progress.html"))->contentType, "application/json");
  gate->allow(1);
  ASSERT_TRUE(copiedIs(CHUNK));
  gate->allow(2);
  ASSERT_TRUE(copiedIs(3 * CHUNK));
  // One permit and then two make three chunks: 3 * 4096 = 12288. The worker now waits at the
  // fourth, so the number cannot move while it is read.
  EXPECT_EQ(progress(), R"({"flow":1,"state":"copying","name":"front cam 01.TS","copied":12288,"total":)" + total + "}");
  EXPECT_TRUE(desktop.alerts.empty());  // nothing ends before the copy
  EXPECT_FALSE(capture.contains("ts copy ok."));

  gate->openAll();
  ASSERT_TRUE(ended());
  // The state is already done at this point, but the alert and the closing log lines come from the
  // posted outcome.
  desktop.runPosted();
  EXPECT_EQ(progress(), R"({"flow":1,"state":"done","name":"front cam 01.TS","copied":)" + total + R"(,"total":)" + total + "}");
  EXPECT_EQ(slurp(copy), recording);
  EXPECT_EQ(capture.lines().back(), "Delete plistPath / dirPlistPath File.");
  EXPECT_TRUE(capture.contains("ts copy ok.\n" + copy.string()));
  ASSERT_EQ(desktop.alerts.size(), 1u);
  EXPECT_EQ(desktop.alerts[0].message, "\n File Backup Success.");
}

TEST_F(SlowBackupFixture, CancelOrAFailedWriteLeavesNoFile) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "failed write");
    log::Capture capture;
    // Counted from where the first pass left off, as the gate is shared. After three writes there
    // it is 5: writes 3 and 4 pass and write 5 fails, which is the third of this copy.
    gate->failFrom = cancel ? SIZE_MAX : gate->writes + 2;
    startCopy();
    if (cancel) {
      gate->allow(2);
      ASSERT_TRUE(copiedIs(2 * CHUNK));
      // Partly written, under a hidden name beside the target: the target never exists half-written.
      EXPECT_FALSE(fs::exists(copy));
      ASSERT_EQ(entries(target).size(), 1u);
      EXPECT_TRUE(entries(target)[0].starts_with(".front cam 01.TS.")) << entries(target)[0];
      // A cancel is a request and does not wait. The worker is still held at its write, so the
      // answer has to say copying.
      EXPECT_NE(asData(get("/backup_cancel.html"))->body.find(R"("state":"copying")"), std::string::npos);
      gate->allow(1);  // the write under way when the cancel came
    } else {
      gate->allow(3);  // the third fails
    }
    ASSERT_TRUE(ended());
    desktop.runPosted();
    EXPECT_NE(progress().find(cancel ? R"("state":"cancelled")" : R"("state":"failed")"), std::string::npos) << progress();
    EXPECT_TRUE(entries(target).empty());  // nothing left behind
    EXPECT_EQ(capture.lines().back(), "ts copy fail..");
    EXPECT_EQ(capture.contains("Backup cancelled:\n" + copy.string()), cancel);
    // Unlike a taken name, neither of these ends raises an alert. The progress and the log tell of
    // them.
    EXPECT_TRUE(desktop.alerts.empty());
    EXPECT_TRUE(fs::exists(doc("vSource.plist")));  // the backup can be asked again
  }
}

// One backup at a time; quitting stops a running copy and removes its partial file.
TEST_F(SlowBackupFixture, ASecondBackupWaitsAndQuitRemovesThePartialCopy) {
  startCopy();
  gate->allow(1);
  ASSERT_TRUE(copiedIs(CHUNK));
  log::Capture capture;
  get("/copyfile.html");
  desktop.runPosted();
  EXPECT_TRUE(capture.contains("A backup is still being copied."));
  // The second request is turned down before its dialog, so the count stays at the first one and
  // no further answer is scripted.
  EXPECT_EQ(desktop.saveRequests.size(), 1u);

  // Quit waits for the worker, so the gate has to be opened from another thread. Opened too early,
  // it would let the copy finish and leave a complete file. If the log line does not come, the
  // gate opens anyway once waitFor gives up, and quit can still return.
  std::thread opener([&] {
    // The copy waits at its next write until quit has asked it to stop.
    waitFor([&] { return capture.contains("Delete ShotDirectory") || capture.contains("Error when Deleting ShotDirectory"); });
    gate->openAll();
  });
  get("/quit.html");
  opener.join();
  EXPECT_TRUE(desktop.terminated());
  // Neither the hidden partial file nor the target is left, so the copy was stopped and not
  // completed.
  EXPECT_TRUE(entries(target).empty());
}

}  // namespace
