// The page's export commands: the folder dialog, the export on its worker thread, its
// progress as JSON, and the alert at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "CardImage.h"
#include "ExporterTestSupport.h"
#include "SdRecording.h"
#include "WaitFor.h"
#include "TsFile.h"
#include "card/CardAccess.h"
#include "server/BackupCopy.h"
#include "card/CardList.h"
#include "exporter/Exporter.h"
#include "player/PageFormat.h"
#include "player/RecordingIndex.h"
#include "platform/fake/NullPageBridge.h"
#include "trip/Trips.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"
#include "ServerTestSupport.h"

using namespace q58;
using namespace q58::server;
using namespace q58::server::testing;

namespace {

// A small recording from 16:30:00: frames pictures a stream, a key frame every 15.
fixtures::SdRecordingOptions smallOptions(int frames) { return testsupport::smallOptions(frames, 15); }

struct ExportCommands : ServerFixture {
  std::shared_ptr<ExportService> exports = std::make_shared<ExportService>(desktop, tmp("FixedExport.plist"));
  fs::path out = root / "exported";
  std::string recording = (root / "drive one.sd").string();

  ExportCommands() {
    auto withExports = std::make_shared<ConnectionServices>(*services);
    withExports->exports = exports;
    services = withExports;
    connection = newConnection();
    fs::create_directories(out);
    static const fixtures::SdRecording made = [] {
      return fixtures::makeSdRecording(smallOptions(60));
    }();
    fixtures::writeSdFile(recording, made);
  }

  std::string json(const std::string& target) {
    const auto reply = get(target);
    const DataReply* data = asData(reply);
    if (data == nullptr) return "(no data reply)";
    EXPECT_EQ(data->contentType, "application/json");
    return data->body;
  }

  // The status once the export has left "running", within a deadline.
  std::string finalStatus() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string status;
    do {
      status = json("/export_progress.html");
      if (status.find("\"running\"") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return status;
  }

  static std::string escaped(const std::string& path) {
    std::string out;
    for (char c : path) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }
};

TEST_F(ExportCommands, ChosenFolderGetsBothCamerasAndTheAlertNamesTheFiles) {
  EXPECT_EQ(json("/export_progress.html"), R"({"state":"idle","done":0.000,"files":[],"message":""})");
  EXPECT_EQ(json("/export_sd.html?filepath=" + escaped(recording)),
            R"({"state":"choosing","done":0.000,"files":[],"message":""})");
  // A second press while the dialog is open starts nothing more.
  json("/export_sd.html?filepath=" + escaped(recording));

  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  EXPECT_EQ(desktop.runPosted(), 1u);
  ASSERT_EQ(desktop.openRequests.size(), 1u);
  EXPECT_TRUE(desktop.openRequests[0].foldersOnly);
  EXPECT_EQ(desktop.openRequests[0].title, "Export to Folder");

  const std::string front = (out / "20140501-163000-front.mp4").string();
  const std::string rear = (out / "20140501-163000-rear.mp4").string();
  const std::string gpx = (out / "20140501-163000.gpx").string();
  EXPECT_EQ(finalStatus(), R"({"state":"done","done":1.000,"files":[")" + front + R"(",")" + rear + R"(",")" +
                               gpx + R"("],"message":""})");
  EXPECT_TRUE(fs::exists(front));
  EXPECT_TRUE(fs::exists(rear));
  EXPECT_TRUE(fs::exists(gpx));
  EXPECT_EQ(desktop.runPosted(), 1u);
  ASSERT_EQ(desktop.alerts.size(), 1u);
  EXPECT_EQ(desktop.alerts[0].message, "Export finished.");
  EXPECT_EQ(desktop.alerts[0].informative, front + "\n" + rear + "\n" + gpx);
  EXPECT_EQ(platform::readFirstString(tmp("FixedExport.plist")), out.string());

  // The next export's dialog starts in that folder; this one stops (the files exist) and
  // says what a page user can do: another folder, or replacing the files.
  json("/export_sd.html?filepath=" + escaped(recording));
  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  desktop.runPosted();
  ASSERT_EQ(desktop.openRequests.size(), 2u);
  EXPECT_EQ(desktop.openRequests[1].startFolder, out.string());
  const std::string failed = finalStatus();
  EXPECT_NE(failed.find(R"("state":"failed")"), std::string::npos) << failed;
  EXPECT_NE(failed.find("already exists in " + out.string() + ". Choose another folder, or replace the files."),
            std::string::npos)
      << failed;
  EXPECT_EQ(failed.find("--force"), std::string::npos) << failed;
  desktop.alertAnswers.push_back(0);  // Cancel: the earlier files stay
  desktop.runPosted();
  ASSERT_EQ(desktop.alerts.size(), 2u);
  EXPECT_EQ(desktop.alerts[1].message, "Export failed.");
  EXPECT_EQ(desktop.alerts[1].buttons, (std::vector<std::string>{"Cancel", "Replace"}));
  EXPECT_EQ(json("/export_progress.html"), failed);
}

// Replacing, from the alert: the same export again, its files replacing the earlier ones.
TEST_F(ExportCommands, ReplacingFromTheAlertRunsTheExportAgainOverTheEarlierFiles) {
  const std::string front = (out / "20140501-163000-front.mp4").string();
  std::ofstream(front) << "an earlier clip";
  json("/export_sd.html?filepath=" + escaped(recording));
  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  desktop.runPosted();
  EXPECT_NE(finalStatus().find(R"("state":"failed")"), std::string::npos);
  desktop.alertAnswers.push_back(1);  // Replace
  EXPECT_EQ(desktop.runPosted(), 1u);
  const std::string done = finalStatus();
  EXPECT_NE(done.find(R"("state":"done")"), std::string::npos) << done;
  EXPECT_GT(fs::file_size(front), 100u);
  EXPECT_TRUE(fs::exists(out / "20140501-163000-rear.mp4"));
}

// A card unit's export reads the chunk file as it was when the export was asked for,
// though the next unit start puts another chunk file in its place meanwhile.
TEST_F(ExportCommands, ACardUnitExportReadsTheChunkFileOfItsOwnUnit) {
  auto writeChunk = [&](int hour, const std::string& path) {
    fixtures::SdRecordingOptions o = smallOptions(30);
    o.hour = hour;
    const auto unit = fixtures::dataUnits(fixtures::makeSdRecording(o)).at(0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(unit.data()),
                                                static_cast<std::streamsize>(unit.size()));
  };
  const std::string chunk = doc("tmpVideo.sd");
  writeChunk(16, chunk);
  json("/export_sd.html?filepath=" + escaped(chunk) + "%3F24");
  // The next unit's chunk file takes the name while the folder dialog is open.
  writeChunk(17, chunk + ".part");
  fs::rename(chunk + ".part", chunk);
  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  desktop.runPosted();
  const std::string status = finalStatus();
  EXPECT_NE(status.find(R"("state":"done")"), std::string::npos) << status;
  EXPECT_TRUE(fs::exists(out / "20140501-163000-front.mp4")) << status;
  // Nothing of the held file stays beside the chunk file.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(documents)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"tmpVideo.sd"});
}

// A cancel sent while the folder dialog is open is not lost: nothing is exported.
// A card trip exports as one recording: its units are copied out of the card on the
// export's worker, those of the marked range only, and nothing of the copies stays.
struct CardTripExport : ExportCommands {
  struct RunningBridge : platform::NullPageBridge {
    void performOnMainThread(std::function<void()> work) override { work(); }
  };
  fs::path image = root / "card.img";
  std::unique_ptr<card::CardAccess> card;
  std::shared_ptr<trip::Trips> trips;
  std::vector<std::string> units;  // the card unit paths of the trip, in order

  // fixes: the units' sentences hold valid fixes; without, the receiver never had one.
  explicit CardTripExport(bool fixes = true) {
    // Three units of one drive, 30 pictures each, numbered on from one to the next.
    fixtures::CardImage cardImage;
    for (int k = 0; k < 3; ++k) {
      fixtures::SdRecordingOptions o = smallOptions(30);
      o.firstFrameNumber = 30 * k;
      o.second = k;
      if (!fixes) {
        o.noFixFromMs = 0;
        o.noFixToMs = 1000000;
      }
      fixtures::CardSlot slot;
      slot.firstTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, 30, k);
      slot.lastTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, 30, k + 1);
      slot.recordStart = k == 0 ? 1 : 0;
      slot.content = fixtures::dataUnits(exporter::test::recordingFor(o)).front();
      cardImage.slots.push_back(std::move(slot));
    }
    EXPECT_TRUE(fixtures::writeCardImage(image.string(), cardImage));
    card::CardAccess::Config config;
    config.devicePath = image.string();
    config.chunkPath = doc("tmpVideo.sd");
    card = std::make_unique<card::CardAccess>(config);
    RunningBridge bridge;
    card::GetSDList(*card, bridge, doc("PlayerConf.js"));
    for (const auto& unit : *card::listedCardUnits()) units.push_back(unit.path);
    trips = std::make_shared<trip::Trips>(trip::Trips::Config{lists, {}, card.get(), doc("tmpVideoRoute.sd")});
    auto withCard = std::make_shared<ConnectionServices>(*services);
    withCard->card = card.get();
    withCard->trips = trips;
    services = withCard;
    connection = newConnection();
    auto trip = trips->tripHolding(units.at(0));
    EXPECT_TRUE(trip && trips->waitUntilRead(*trip, std::chrono::seconds(60)));
  }

  // A card unit path as the page sends it: escaped, its "?" too.
  static std::string unitArg(const std::string& path) {
    std::string out;
    for (char c : path) out += c == ' ' ? std::string("%20") : c == '?' ? std::string("%3F") : std::string(1, c);
    return out;
  }

  std::vector<int> frontNumbersOf(const std::string& target) {
    json(target);
    desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
    desktop.runPosted();
    const std::string status = finalStatus();
    EXPECT_NE(status.find(R"("state":"done")"), std::string::npos) << status;
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator(out)) {
      if (entry.path().string().ends_with("-front.mp4")) numbers = exporter::test::decodeFile(entry.path().string()).numbers;
    }
    return numbers;
  }

  // The files an export into the output folder left there once it is done.
  std::vector<std::string> exportedNames(const std::string& target) {
    json(target);
    desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
    desktop.runPosted();
    const std::string status = finalStatus();
    EXPECT_NE(status.find(R"("state":"done")"), std::string::npos) << status;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CardTripExport, TheWholeTripOrItsMarkedRangeComesFromTheCardsUnits) {
  ASSERT_EQ(units.size(), 3u);
  // Asked from the middle unit, as while it plays: every picture of the three units.
  std::vector<int> numbers = frontNumbersOf("/export_sd.html?filepath=" + unitArg(units[1]) + "&trip=1");
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 0);
  EXPECT_EQ(numbers.back(), 89);
  EXPECT_EQ(numbers.size(), 90u);
  fs::remove_all(out);
  fs::create_directories(out);
  // A range in trip time from the first unit into the second: from the key frame before
  // it, and nothing of the third unit.
  numbers = frontNumbersOf("/export_sd.html?filepath=" + unitArg(units[2]) + "&trip=1&from=0.6&to=1.4");
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 15);
  EXPECT_LT(numbers.back(), 60);
  EXPECT_GE(numbers.back(), 40);
  // The copies went with the export.
  for (const auto& entry : fs::directory_iterator(temporary)) {
    EXPECT_EQ(entry.path().filename().string().find("q58-trip-export"), std::string::npos) << entry.path();
  }
}


// The units copied out of the card are chunk files whatever their names: the trip's export
// keeps the drive's route and date, the lossless files' and the evidence video's alike.
TEST_F(CardTripExport, KeepsTheDrivesRouteAndDate) {
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(exportedNames("/export_sd.html?filepath=" + unitArg(units[0]) + "&trip=1"),
            (std::vector<std::string>{"20140501-163000-front.mp4", "20140501-163000-rear.mp4", "20140501-163000.gpx"}));
  const std::string gpx = testsupport::readFile(out / "20140501-163000.gpx");
  EXPECT_NE(gpx.find("<time>2014-05-01T16:30:0"), std::string::npos) << gpx.substr(0, 400);
  EXPECT_NE(gpx.find("<time>2014-05-01T16:30:02"), std::string::npos) << "the third unit's route";
  fs::remove_all(out);
  fs::create_directories(out);
  const std::vector<std::string> evidence =
      exportedNames("/export_sd.html?filepath=" + unitArg(units[0]) + "&trip=1&evidence=1");
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_TRUE(evidence[0].starts_with("20140501-")) << evidence[0];
  EXPECT_TRUE(evidence[0].ends_with("-evidence.mp4")) << evidence[0];
}

struct CardTripExportWithoutFixes : CardTripExport {
  CardTripExportWithoutFixes() : CardTripExport(false) {}
};

// Without any fix a unit's time is the mark table's, not the time its copy was made.
TEST_F(CardTripExportWithoutFixes, IsNamedByTheMarkTablesRecordTime) {
  ASSERT_EQ(units.size(), 3u);
  const std::vector<std::string> names = exportedNames("/export_sd.html?filepath=" + unitArg(units[0]) + "&trip=1");
  EXPECT_EQ(names, (std::vector<std::string>{"20140501-163000-front.mp4", "20140501-163000-rear.mp4"}));
}

// A card unit, or the card trip holding it, backs up as one ".sd" recording file (its
// lead-in, then the units' pages) that the player's kind test, its index and the exporter
// read like the camera's own files.
TEST_F(CardTripExport, BackupOfAUnitOrItsTripIsARecordingFileThatIsReadLikeTheCamerasOwn) {
  ASSERT_EQ(units.size(), 3u);
  struct Case {
    const char* name;
    const char* prefix;  // the page's three characters: "trp" asks for the whole trip
    std::size_t unit;
    int first, last;  // the front camera's picture numbers the file holds
  } cases[] = {
      {"one unit", "src", 1, 30, 59},
      {"its trip", "trp", 1, 0, 89},
  };
  const fs::path target = root / "Backup";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    fs::create_directories(target);
    get("/copyTSFile.html?log=" + std::string(c.prefix) + unitArg(units[c.unit]));
    desktop.saveAnswers.push_back(
        platform::FakeDesktop::SaveAnswer{platform::DialogResult{true, (target / "drive.sd").string()}, {target.string()}});
    get("/copyfile.html");
    ASSERT_GE(desktop.runPosted(), 1u);
    const auto& dialog = desktop.saveRequests.back();
    EXPECT_EQ(dialog.extension, "sd");
    EXPECT_EQ(dialog.proposedName.size(), std::string("20140501-163000.sd").size()) << dialog.proposedName;
    // The copy runs on the copier's thread.
    testsupport::waitFor([&] { return services->backup->progress().state != BackupCopier::State::Copying; },
                         std::chrono::seconds(60));
    ASSERT_EQ(services->backup->progress().state, BackupCopier::State::Done);
    desktop.runPosted();

    const std::string copy = (target / "drive.sd").string();
    EXPECT_EQ(player::fileKindOf(copy), player::FileKind::Recording);
    const auto index = player::buildRecordingIndex(copy, player::FileKind::Recording);
    ASSERT_TRUE(index);
    EXPECT_EQ(static_cast<int>(index->main.size()), c.last - c.first + 1);
    exporter::ExportRequest request;
    request.recording = copy;
    request.outputFolder = out.string();
    request.force = true;
    const exporter::ExportResult result = exporter::exportRecording(request);
    ASSERT_FALSE(result.files.empty());
    const std::vector<int> numbers = exporter::test::decodeFile(result.files.front()).numbers;
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), c.first);
    EXPECT_EQ(numbers.back(), c.last);
    EXPECT_EQ(static_cast<int>(numbers.size()), c.last - c.first + 1);
  }
  // The units' copies went with the backup.
  for (const auto& entry : fs::directory_iterator(temporary)) {
    EXPECT_EQ(entry.path().filename().string().find("q58-backup"), std::string::npos) << entry.path();
  }
}

TEST_F(ExportCommands, CancelWhileTheFolderDialogIsOpenExportsNothing) {
  json("/export_sd.html?filepath=" + escaped(recording));
  json("/export_cancel.html");
  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  desktop.runPosted();
  EXPECT_EQ(json("/export_progress.html"), R"({"state":"cancelled","done":0.000,"files":[],"message":""})");
  EXPECT_TRUE(fs::is_empty(out));
  // The next export is not cancelled by it.
  json("/export_sd.html?filepath=" + escaped(recording));
  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  desktop.runPosted();
  EXPECT_NE(finalStatus().find(R"("state":"done")"), std::string::npos);
}

TEST_F(ExportCommands, MarkedRangeNamesTheClipByItsStart) {
  json("/export_sd.html?filepath=" + escaped(recording) + "&from=1.2&to=1.9");
  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  desktop.runPosted();
  const std::string status = finalStatus();
  EXPECT_NE(status.find("20140501-163001-front.mp4"), std::string::npos) << status;
}

// The marked range's seconds go through one reader: what is no time is refused at once,
// before any dialog; a time past the end is the end.
TEST_F(ExportCommands, RangeTimesAreReadOneWay) {
  struct Case {
    const char* range;
    bool asksForFolder;
    const char* inStatus;
  } cases[] = {
      {"&from=nan", false, "from: time out of range"},
      {"&from=abc&to=2", false, "from: not a time in seconds"},
      {"&to=inf", false, "to: time out of range"},
      {"&from=-1", false, "from: time before the start"},
      {"&from=1e400", false, "from: time out of range"},
      {"&from=1e20", true, "no pictures in the clip's range"},
      {"&to=1e308", true, "20140501-163000-front.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    for (const auto& entry : fs::directory_iterator(out)) fs::remove(entry.path());
    const std::string reply = json("/export_sd.html?filepath=" + escaped(recording) + c.range);
    std::string status = reply;
    if (c.asksForFolder) {
      desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
      EXPECT_EQ(desktop.runPosted(), 1u);
      status = finalStatus();
      desktop.runPosted();  // the alert
    } else {
      EXPECT_EQ(desktop.runPosted(), 0u);
      EXPECT_NE(reply.find(R"("state":"failed")"), std::string::npos) << reply;
    }
    EXPECT_NE(status.find(c.inStatus), std::string::npos) << status;
  }
}

TEST_F(ExportCommands, EvidenceChoiceWritesOneVideoInTheSettingsZone) {
  auto withSettings = std::make_shared<ConnectionServices>(*services);
  withSettings->settings = std::make_shared<platform::SettingsStore>((root / "settings.json").string());
  withSettings->settings->change(R"({"speedUnit":"mph","timeZone":{"mode":"fixed","offsetMinutes":120}})");
  services = withSettings;
  connection = newConnection();
  json("/export_sd.html?filepath=" + escaped(recording) + "&from=0&to=1.5&evidence=1");
  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  desktop.runPosted();
  const std::string status = finalStatus();
  // The fixture starts at 16:30:00 UTC: 18:30:00 at +02:00, within a picture.
  const std::string video = (out / "20140501-183000+0200-evidence.mp4").string();
  const std::string early = (out / "20140501-182959+0200-evidence.mp4").string();
  EXPECT_TRUE(status == R"({"state":"done","done":1.000,"files":[")" + video + R"("],"message":""})" ||
              status == R"({"state":"done","done":1.000,"files":[")" + early + R"("],"message":""})")
      << status;
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(ExportCommands, CancelledDialogExportsNothing) {
  json("/export_sd.html?filepath=" + escaped(recording));
  desktop.runPosted();  // no answer: cancelled
  EXPECT_EQ(json("/export_progress.html"), R"({"state":"idle","done":0.000,"files":[],"message":""})");
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_TRUE(desktop.alerts.empty());
}

TEST_F(ExportCommands, MissingRecordingFailsWithItsName) {
  json("/export_sd.html?filepath=" + escaped((root / "gone.sd").string()));
  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  desktop.runPosted();
  const std::string status = finalStatus();
  EXPECT_NE(status.find(R"("state":"failed")"), std::string::npos) << status;
  EXPECT_NE(status.find("gone.sd: not found"), std::string::npos) << status;
  EXPECT_TRUE(fs::is_empty(out));
}

// The page's Export of a .TS recording: its own file copied into MP4, with its GPX.
TEST_F(ExportCommands, ATsRecordingExportsByStreamCopyWithItsRoute) {
  const std::string ts = (root / "front 01.TS").string();
  fixtures::TsFileOptions o;
  o.seconds = 3;
  ASSERT_EQ(fixtures::writeTsFile(ts, o), std::nullopt);
  json("/export_sd.html?filepath=" + escaped(ts));
  desktop.openAnswers.push_back(platform::DialogResult{true, out.string()});
  desktop.runPosted();
  const std::string mp4 = (out / "20140501-163000.mp4").string();
  const std::string gpx = (out / "20140501-163000.gpx").string();
  EXPECT_EQ(finalStatus(), R"({"state":"done","done":1.000,"files":[")" + mp4 + R"(",")" + gpx + R"("],"message":""})");
  EXPECT_EQ(exporter::test::decodeFile(mp4).packets, 3 * o.fps);
}

// A raw player standing at a position of a recording.
class StandingPlayer : public RecordingPlayer {
 public:
  std::string path;
  double position = 0;
  player::SDFilePlayer::Timeline timeline() override { return {position, 2.0, false}; }
  std::string startedPath() override { return path; }
};

struct RawSnapshot : ExportCommands {
  StandingPlayer standing;
  RawSnapshot() {
    auto withPlayer = std::make_shared<ConnectionServices>(ConnectionServices{
        desktop, services->folders, lists, standing, telemetry, services->formatDate, services->now,
        services->backup, exports});
    services = withPlayer;
    connection = newConnection();
  }
};

TEST_F(RawSnapshot, BothCamerasAtThePlayersPositionGoThroughTheSnapshotDialog) {
  standing.path = recording;
  standing.position = 1.0;
  const auto reply = get("/snapshot_sd.html");
  ASSERT_TRUE(asData(reply));
  EXPECT_EQ(asData(reply)->body, R"({"ok":true})");
  EXPECT_EQ(asData(reply)->contentType, "application/json");
  const std::optional<std::string> pending = platform::readFirstString(doc("Image.plist"));
  ASSERT_TRUE(pending);
  // Named by the recording's time of the picture, not by the clock of the snapshot.
  EXPECT_EQ(fs::path(*pending).filename(), "20140501-163001-front.jpg");
  EXPECT_EQ(fs::path(*pending).parent_path().parent_path(), fs::path(doc("temp")));

  desktop.saveAnswers.push_back({platform::DialogResult{true, (out / "moment.jpg").string()}, {out.string()}});
  desktop.runPosted();
  ASSERT_EQ(desktop.saveRequests.size(), 1u);
  EXPECT_EQ(desktop.saveRequests[0].title, "Snapshot");
  EXPECT_EQ(desktop.saveRequests[0].proposedName, "20140501-163001-front.jpg");
  EXPECT_TRUE(fs::exists(out / "moment.jpg"));
  EXPECT_TRUE(fs::exists(out / "moment-rear.jpg"));
  EXPECT_EQ(platform::readFirstString(tmp("FixedSnap.plist")), out.string());
  EXPECT_FALSE(fs::exists(fs::path(*pending).parent_path()));
  EXPECT_FALSE(fs::exists(doc("Image.plist")));
  // JPEG pictures with the position in their EXIF block.
  for (const char* name : {"moment.jpg", "moment-rear.jpg"}) {
    const std::string bytes = slurp(out / name);
    EXPECT_EQ(bytes.substr(0, 2), "\xff\xd8") << name;
    EXPECT_NE(bytes.find("Exif"), std::string::npos) << name;
  }
}

// Each raw snapshot keeps its pictures apart: saving or discarding one leaves the other
// pending, and both its pictures are checked against the names in the chosen folder.
TEST_F(RawSnapshot, TwoQuickSnapshotsKeepTheirPicturesApartAndBothNamesAreChecked) {
  standing.path = recording;
  standing.position = 0.5;
  ASSERT_EQ(asData(get("/snapshot_sd.html"))->body, R"({"ok":true})");
  standing.position = 1.5;
  ASSERT_EQ(asData(get("/snapshot_sd.html"))->body, R"({"ok":true})");

  // The first: its rear name is taken, so neither picture moves and it stays pending.
  std::ofstream(out / "first-rear.jpg") << "taken";
  desktop.saveAnswers.push_back({platform::DialogResult{true, (out / "first.jpg").string()}, {out.string()}});
  // The second is saved.
  desktop.saveAnswers.push_back({platform::DialogResult{true, (out / "second.jpg").string()}, {out.string()}});
  EXPECT_EQ(desktop.runPosted(), 2u);
  ASSERT_EQ(desktop.saveRequests.size(), 2u);
  EXPECT_FALSE(fs::exists(out / "first.jpg"));
  EXPECT_EQ(slurp(out / "first-rear.jpg"), "taken");
  ASSERT_EQ(desktop.alerts.size(), 2u);
  EXPECT_NE(desktop.alerts[0].message.find("first-rear.jpg"), std::string::npos) << desktop.alerts[0].message;
  EXPECT_EQ(desktop.alerts[1].message, "\n Snapshot Success.");
  EXPECT_TRUE(fs::exists(out / "second.jpg"));
  EXPECT_TRUE(fs::exists(out / "second-rear.jpg"));
  // The first one's pictures are still pending, side by side.
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(doc("temp")))
    if (entry.is_regular_file()) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{"20140501-163000-front.jpg", "20140501-163000-rear.jpg"}));
}

// A .TS picture is made by the program too: named by the recording's time of the picture,
// with the fix of that moment and the time it was taken in its EXIF tags; the dialog
// opens in the user's pictures folder until a snapshot was saved, then where that went.
TEST_F(RawSnapshot, ATsPictureIsNamedByItsRecordingTimeWithItsFixAndOpensInThePicturesFolder) {
  fixtures::TsFileOptions o;
  o.seconds = 6;
  o.width = 320;
  o.height = 176;
  o.fps = 10;
  const std::string ts = (root / "front 01.TS").string();
  ASSERT_EQ(fixtures::writeTsFile(ts, o), std::nullopt);
  const fs::path pictures = root / "My Pictures";
  fs::create_directories(pictures);

  struct Case {
    const char* at;
    const char* name;
    std::size_t record;  // the telemetry record whose fix is in the picture
    std::optional<fs::path> start;
  } cases[] = {
      {"2.45", "20140501-163002-front.jpg", 2, pictures},
      {"4.5", "20140501-163004-front.jpg", 4, out},  // the folder of the last one saved
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get("/snapshot_ts.html?file=" + escaped(ts) + "&at=" + c.at);
    ASSERT_TRUE(asData(reply));
    ASSERT_EQ(asData(reply)->body, R"({"ok":true})");
    desktop.saveAnswers.push_back({platform::DialogResult{true, (out / c.name).string()}, {out.string()}});
    ASSERT_EQ(desktop.runPosted(), 1u);
    const platform::SaveDialogRequest& dialog = desktop.saveRequests.back();
    EXPECT_EQ(dialog.proposedName, c.name);
    EXPECT_EQ(dialog.startFolder, std::optional<std::string>(c.start->string()));

    const std::string saved = (out / c.name).string();
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_FALSE(fs::exists(doc("temp"))) << "nothing waits in the snapshot folder";
    const exporter::test::GpsTags tags = exporter::test::readGpsTags(saved);
    const fixtures::TsTelemetryRecord record = fixtures::tsTelemetryRecords(o).at(c.record);
    const exporter::test::SentencePosition expected = exporter::test::positionOf(record.sentence);
    ASSERT_TRUE(tags.latitude && tags.longitude);
    EXPECT_NEAR(*tags.latitude, expected.latitude, 1e-6);
    EXPECT_NEAR(*tags.longitude, expected.longitude, 1e-6);
    EXPECT_EQ(tags.dateStamp, "2014:05:01");
    EXPECT_EQ(tags.taken, "2014:05:01 16:30:0" + std::string(1, c.name[14]));
    EXPECT_EQ(tags.takenOffset, "+00:00");  // the fixture's zone is UTC
  }
}

// Without the card, the card unit being played backs up from its chunk file; another unit
// cannot be read and the flow says it failed.
TEST_F(RawSnapshot, WithoutTheCardOnlyThePlayingUnitBacksUpFromItsChunkFile) {
  const std::string chunk = doc("tmpVideo.sd");
  testsupport::writeChunkFile(chunk, exporter::test::recordingFor(smallOptions(30)));
  standing.path = chunk + "?24";
  const fs::path target = root / "Backup";
  fs::create_directories(target);
  struct Case {
    const char* name;
    std::string unit;
    BackupCopier::State outcome;
  } cases[] = {
      {"the unit playing", chunk + "%3F24", BackupCopier::State::Done},
      {"another unit", chunk + "%3F25", BackupCopier::State::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    get("/copyTSFile.html?log=src" + c.unit);
    desktop.saveAnswers.push_back(
        platform::FakeDesktop::SaveAnswer{platform::DialogResult{true, (target / "unit.sd").string()}, {target.string()}});
    get("/copyfile.html");
    ASSERT_GE(desktop.runPosted(), 1u);
    testsupport::waitFor([&] { return services->backup->progress().state != BackupCopier::State::Copying; },
                         std::chrono::seconds(30));
    EXPECT_EQ(services->backup->progress().state, c.outcome);
    desktop.runPosted();
  }
  const std::string copy = (target / "unit.sd").string();
  EXPECT_EQ(player::fileKindOf(copy), player::FileKind::Recording);
  const auto index = player::buildRecordingIndex(copy, player::FileKind::Recording);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->main.size(), 30u);
}

TEST_F(RawSnapshot, WithoutARawRecordingSaysSoAndOpensNoDialog) {
  standing.path = (root / "gone.sd").string();
  const auto reply = get("/snapshot_sd.html");
  ASSERT_TRUE(asData(reply));
  EXPECT_NE(asData(reply)->body.find(R"("ok":false)"), std::string::npos);
  EXPECT_EQ(desktop.runPosted(), 0u);
  EXPECT_FALSE(fs::exists(doc("Image.plist")));
}

// The pictures are taken but cannot be recorded as the pending snapshot: the page is told
// so rather than "ok" with a dialog that would find nothing to save.
TEST_F(RawSnapshot, ARecordThatCannotBeWrittenSaysSoAndOpensNoDialog) {
  standing.path = recording;
  standing.position = 1.0;
  fs::create_directories(doc("Image.plist"));  // a folder holds the record's name
  const auto reply = get("/snapshot_sd.html");
  ASSERT_TRUE(asData(reply));
  EXPECT_NE(asData(reply)->body.find(R"("ok":false)"), std::string::npos) << asData(reply)->body;
  EXPECT_NE(asData(reply)->body.find("Image.plist"), std::string::npos) << asData(reply)->body;
  EXPECT_EQ(desktop.runPosted(), 0u);
  EXPECT_TRUE(desktop.saveRequests.empty());
}

TEST(ExportCommandsAbsent, AnswerNotFound) {
  struct Plain : ServerFixture {
    void TestBody() override {}
  } fixture;
  for (const char* target : {"/export_sd.html?filepath=/a.sd", "/export_progress.html", "/export_cancel.html"}) {
    EXPECT_FALSE(fixture.get(target)) << target;
  }
}

TEST(JsonString, EscapesWhatJsonNeedsAndReplacesBrokenText) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a \"quoted\" \\ path", R"("a \"quoted\" \\ path")"},
      {"line\nbreak\ttab\x01", R"("line\nbreak\ttab\u0001")"},
      {"caf\xc3\xa9 \xe2\x80\x99", "\"caf\xc3\xa9 \xe2\x80\x99\""},
      {"broken \xc3 and \xff", R"("broken \ufffd and \ufffd")"},
      // Forms UTF-8 does not allow: overlong, a surrogate, past U+10FFFF, cut short.
      {"over\xc0\xafong \xe0\x80\xaf", R"("over\ufffd\ufffdong \ufffd\ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"past \xf4\x90\x80\x80 end", R"("past \ufffd\ufffd\ufffd\ufffd end")"},
      {"cut \xe2\x80", R"("cut \ufffd\ufffd")"},
      {"\xf0\x9f\x9a\x97 \xf4\x8f\xbf\xbf", "\"\xf0\x9f\x9a\x97 \xf4\x8f\xbf\xbf\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(jsonString(c.text), c.json);
  }
  // The backup's progress names its file the same way.
  BackupCopier::Progress progress;
  progress.flow = 1;
  progress.state = BackupCopier::State::Copying;
  progress.name = "drive\xff \"1\".sd";
  EXPECT_EQ(progressJson(progress),
            R"({"flow":1,"state":"copying","name":"drive\ufffd \"1\".sd","copied":0,"total":0})");
}

}  // namespace
