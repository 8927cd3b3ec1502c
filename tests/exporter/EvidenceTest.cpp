// The evidence video: layouts, the bar's text in units and zones, and whole exports of
// generated recordings read back (pictures against the bar's time, ranges, metadata,
// cancel and failure).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "ExporterTestSupport.h"
#include "TsFile.h"
#include "exporter/EvidenceVideo.h"
#include "platform/ZoneTime.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace q58::exporter::test {
namespace {

using platform::SpeedUnit;
using platform::TimeZoneMode;

// --- Layouts ----------------------------------------------------------------------------

TEST(EvidenceLayout, SizesAndPlaces) {
  using K = EvidenceLayoutKind;
  struct Case {
    const char* name;
    K kind;
    Corner corner;
    int fw, fh, rw, rh;
    bool map;
    EvidenceLayout expected;
  } cases[] = {
      // 720p front, 480p rear: the inset is a quarter of the width, 4:3, 16 from the edges.
      {"inset top right", K::Inset, Corner::TopRight, 1280, 720, 640, 480, false,
       {1280, 756, {0, 0, 1280, 720}, {944, 16, 320, 240}, {0, 720, 1280, 36}, {}}},
      {"inset bottom left", K::Inset, Corner::BottomLeft, 1280, 720, 640, 480, false,
       {1280, 756, {0, 0, 1280, 720}, {16, 464, 320, 240}, {0, 720, 1280, 36}, {}}},
      {"inset with map across", K::Inset, Corner::TopRight, 1280, 720, 640, 480, true,
       {1280, 756, {0, 0, 1280, 720}, {944, 16, 320, 240}, {0, 720, 1280, 36}, {16, 16, 180, 180}}},
      {"inset bottom right, map on top", K::Inset, Corner::BottomRight, 1280, 720, 640, 480, true,
       {1280, 756, {0, 0, 1280, 720}, {944, 464, 320, 240}, {0, 720, 1280, 36}, {16, 16, 180, 180}}},
      // Side by side: the rear picture at the front's height.
      {"side", K::Side, Corner::TopRight, 1280, 720, 640, 480, false,
       {2240, 782, {0, 0, 1280, 720}, {1280, 0, 960, 720}, {0, 720, 2240, 62}, {}}},
      {"front only", K::Front, Corner::TopRight, 1280, 720, 640, 480, false,
       {1280, 756, {0, 0, 1280, 720}, {}, {0, 720, 1280, 36}, {}}},
      {"rear only", K::Rear, Corner::TopRight, 1280, 720, 640, 480, false,
       {640, 508, {}, {0, 0, 640, 480}, {0, 480, 640, 28}, {}}},
      // Small and odd sizes stay even.
      {"small inset", K::Inset, Corner::TopLeft, 176, 144, 160, 120, false,
       {176, 172, {0, 0, 176, 144}, {2, 2, 44, 34}, {0, 144, 176, 28}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EvidenceLayout l = layoutEvidence(c.kind, c.corner, c.fw, c.fh, c.rw, c.rh, c.map);
    EXPECT_EQ(l, c.expected) << l.width << "x" << l.height << " rear " << l.rear.x << "," << l.rear.y << " "
                             << l.rear.width << "x" << l.rear.height << " bar " << l.bar.height << " map " << l.map.x
                             << "," << l.map.y << " " << l.map.width;
    for (const Rect& r : {l.front, l.rear, l.bar, l.map}) {
      EXPECT_EQ(r.x % 2 + r.y % 2 + r.width % 2 + r.height % 2, 0);
      if (!r.empty()) {
        EXPECT_LE(r.x + r.width, l.width);
        EXPECT_LE(r.y + r.height, l.height);
      }
    }
  }
}

// --- The bar's text ---------------------------------------------------------------------

TEST(EvidenceBar, TextForFixUnitAndZone) {
  const double may1 = 1398961800;    // 2014-05-01 16:30:00 UTC
  const double dstStart = 1396141200;  // 2014-03-30 01:00:00 UTC: Paris goes from +01:00 to +02:00
  const BarFix fix{25.0330, 121.5654, 48.0, 45.0};
  const BarFix southWest{-33.8688, -70.6693, 100.0, 359.7};
  struct Case {
    const char* name;
    double utc;
    platform::TimeZoneSetting zone;
    std::optional<BarFix> fix;
    SpeedUnit unit;
    const char* expected;
  } cases[] = {
      {"utc, km/h", may1, {TimeZoneMode::Utc, 0}, fix, SpeedUnit::Kmh,
       "2014-05-01 16:30:00 UTC   48 km/h   25.03300\u00b0 N  121.56540\u00b0 E   45\u00b0 NE"},
      {"fixed offset, mph", may1 + 0.9, {TimeZoneMode::Fixed, -330}, fix, SpeedUnit::Mph,
       "2014-05-01 11:00:00 UTC-05:30   30 mph   25.03300\u00b0 N  121.56540\u00b0 E   45\u00b0 NE"},
      {"south and west, heading rounds to north", may1, {TimeZoneMode::Fixed, 840}, southWest, SpeedUnit::Kmh,
       "2014-05-02 06:30:00 UTC+14:00   100 km/h   33.86880\u00b0 S  70.66930\u00b0 W   0\u00b0 N"},
      {"no fix", may1, {TimeZoneMode::Utc, 0}, std::nullopt, SpeedUnit::Mph, "2014-05-01 16:30:00 UTC   no GPS fix"},
      {"local before the change", dstStart - 1, {TimeZoneMode::Local, 0}, std::nullopt, SpeedUnit::Kmh,
       "2014-03-30 01:59:59 UTC+01:00 Europe/Paris   no GPS fix"},
      {"local after the change", dstStart, {TimeZoneMode::Local, 0}, std::nullopt, SpeedUnit::Kmh,
       "2014-03-30 03:00:00 UTC+02:00 Europe/Paris   no GPS fix"},
      // A zone chosen by name is its own, whatever the desktop's, daylight saving included.
      {"named zone in summer", may1, {TimeZoneMode::Named, 0, "America/New_York"}, std::nullopt, SpeedUnit::Kmh,
       "2014-05-01 12:30:00 UTC-04:00 America/New_York   no GPS fix"},
      {"named zone in winter", may1 - 150 * 86400.0, {TimeZoneMode::Named, 0, "America/New_York"}, std::nullopt,
       SpeedUnit::Kmh, "2013-12-02 11:30:00 UTC-05:00 America/New_York   no GPS fix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(barText(c.utc, platform::zoneAt(c.zone, c.utc, "Europe/Paris"), c.fix, c.unit), c.expected);
  }
  // Degrees, minutes and seconds when the settings ask for them: seconds below 60, the
  // rounding carried into the minute and the degree.
  const struct {
    double angle;
    const char* expected;
  } angles[] = {
      {25.033, "025\u00b0 01\u2032 58.80\u2033 N"},
      {121.565893, "121\u00b0 33\u2032 57.21\u2033 N"},
      {24 + 59 / 60.0 + 59.999 / 3600, "025\u00b0 00\u2032 00.00\u2033 N"},
      {24 + 59 / 60.0 + 59.994 / 3600, "024\u00b0 59\u2032 59.99\u2033 N"},
      {-(10 + 30 / 60.0 + 59.996 / 3600), "010\u00b0 31\u2032 00.00\u2033 S"},
  };
  for (const auto& a : angles) EXPECT_EQ(dmsText(a.angle, 3, 'N', 'S'), a.expected) << a.angle;
  EXPECT_EQ(barText(may1, platform::zoneAt({TimeZoneMode::Utc, 0}, may1), fix, SpeedUnit::Kmh,
                    platform::PositionFormat::Dms),
            "2014-05-01 16:30:00 UTC   48 km/h   25\u00b0 01\u2032 58.80\u2033 N  121\u00b0 33\u2032 55.44\u2033 E   45\u00b0 NE");
  EXPECT_EQ(iso6709(25.033, 121.5654), "+25.0330+121.5654/");
  EXPECT_EQ(iso6709(-3.5, -70.25), "-03.5000-070.2500/");
  EXPECT_EQ(platform::fileStampInZone(may1, 120), "20140501-183000+0200");
  EXPECT_EQ(platform::fileStampInZone(may1, -330), "20140501-110000-0530");
}

// --- Whole exports ----------------------------------------------------------------------

fixtures::SdRecordingOptions evidenceOptions(int frames, int gop) {
  fixtures::SdRecordingOptions o;
  o.mainWidth = 320;
  o.mainHeight = 240;
  o.subWidth = 176;
  o.subHeight = 144;
  o.frameCount = frames;
  o.gop = gop;
  o.audio = false;
  return o;
}

// A recording in a fresh folder, an empty output folder, and what the export said of each
// picture.
struct EvidenceJob {
  explicit EvidenceJob(const fixtures::SdRecordingOptions& options) {
    const std::string path = in.file("drive.sd");
    fixtures::writeSdFile(path, recordingFor(options));
    request.recordings = {path};
    request.outputFolder = out.path().string();
    request.options.layout = EvidenceLayoutKind::Inset;
    request.options.corner = Corner::BottomLeft;  // clear of the painted picture numbers
    request.options.zone = {TimeZoneMode::Utc, 0};
    request.options.preset = "ultrafast";
    request.onFrame = [this](const EvidenceFrame& f) { frames.push_back(f); };
  }
  std::vector<std::string> outputNames() const { return out.names(); }
  TempDir in{"in"}, out{"out"};
  EvidenceRequest request;
  std::vector<EvidenceFrame> frames;
};

std::string locationOf(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return "";
  std::string value;
  if (const AVDictionaryEntry* e = av_dict_get(format->metadata, "location", nullptr, 0)) value = e->value;
  avformat_close_input(&format);
  return value;
}

struct RangeCase {
  const char* name;
  std::optional<double> from, to;
  int firstNumber, count;  // of the pictures written
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class EvidenceRange : public testing::TestWithParam<RangeCase> {};

// Each picture shows the recording's picture its bar names the time of: frame n of a
// recording starting at 16:30:00 UTC shows 16:30:00 + n/30 on its bar.
TEST_P(EvidenceRange, PicturesCountAndBarTimesMatchTheRange) {
  const RangeCase& c = GetParam();
  EvidenceJob job(evidenceOptions(90, 15));
  job.request.from = c.from;
  job.request.to = c.to;
  const ExportResult result = exportEvidence(job.request);
  ASSERT_EQ(result.files.size(), 1u);
  const std::string& file = result.files[0];
  const double start = 1398961800;  // the fixture's first fix, 2014-05-01 16:30:00 UTC
  const double firstUtc = start + c.firstNumber / 30.0;
  EXPECT_EQ(fs::path(file).filename().string(), platform::fileStampInZone(firstUtc, 0) + "-evidence.mp4");

  const DecodedVideo video = decodeFile(file);
  EXPECT_EQ(video.width, 320);
  EXPECT_EQ(video.height, 268);
  ASSERT_EQ(static_cast<int>(video.numbers.size()), c.count);
  ASSERT_EQ(static_cast<int>(job.frames.size()), c.count);
  EXPECT_EQ(video.rateNum * 1.0 / std::max(1, video.rateDen), 30.0);
  EXPECT_EQ(video.numbers.front(), c.firstNumber);
  EXPECT_EQ(video.numbers.back(), c.firstNumber + c.count - 1);

  for (const std::size_t k : {std::size_t{0}, job.frames.size() / 2, job.frames.size() - 1}) {
    SCOPED_TRACE(k);
    const int shown = video.numbers[k];
    const EvidenceFrame& f = job.frames[k];
    EXPECT_EQ(f.sourceFrame, shown);
    // The clock comes from the fixes, each of which may stand a picture off the frames it
    // is written with: within one picture's time.
    EXPECT_NEAR(f.utc, start + shown / 30.0, 1 / 30.0 + 1e-3);
    const std::string clock = platform::wallClock(f.utc, 0);
    EXPECT_EQ(f.barText.substr(0, clock.size()), clock) << f.barText;
    EXPECT_NE(f.barText.find("km/h"), std::string::npos) << f.barText;
  }
  EXPECT_EQ(video.creationTime.substr(0, 19), platform::wallClock(firstUtc, 0).replace(10, 1, "T"));
  EXPECT_EQ(locationOf(file), "+25.0330+121.5654/");
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, EvidenceRange,
    testing::Values(RangeCase{"whole", std::nullopt, std::nullopt, 0, 90},
                    // From 1.2 s (frame 36): the key frame before it is 30; up to the frame before 2.5 s (75).
                    RangeCase{"inside", 1.2, 2.5, 30, 45},
                    // From a key frame exactly.
                    RangeCase{"on a key frame", 1.0, 2.0, 30, 30},
                    RangeCase{"to the end", 2.1, std::nullopt, 60, 30}),
    [](const testing::TestParamInfo<RangeCase>& param) {
      std::string name = param.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(EvidenceExport, NoFixTextAndDaylightSavingChangeInsideTheRecording) {
  // Paris moves its clocks from 02:00 to 03:00 two seconds after the start; the fix is
  // lost for the second after that (the small fixture writes a main page, and so a
  // sentence, about every half second: the last fix before the loss holds 0.85 s).
  fixtures::SdRecordingOptions o = evidenceOptions(120, 30);
  o.year = 2014, o.month = 3, o.day = 30, o.hour = 0, o.minute = 59, o.second = 58;
  o.noFixFromMs = 2000;
  o.noFixToMs = 3000;
  EvidenceJob job(o);
  job.request.options.zone = {TimeZoneMode::Local, 0};
  job.request.options.localZone = "Europe/Paris";
  job.request.options.unit = SpeedUnit::Mph;
  job.request.options.map = true;
  const ExportResult result = exportEvidence(job.request);
  ASSERT_EQ(result.files.size(), 1u);
  // Named by the first picture's time, within a picture of 01:59:58.
  const std::string name = fs::path(result.files[0]).filename().string();
  EXPECT_TRUE(name == "20140330-015958+0100-evidence.mp4" || name == "20140330-015957+0100-evidence.mp4") << name;
  ASSERT_EQ(job.frames.size(), 120u);
  struct Expect {
    std::size_t frame;
    const char* text;
  } expected[] = {
      {15, "2014-03-30 01:59:58 UTC+01:00 Europe/Paris   30 mph"},
      {45, "2014-03-30 01:59:59 UTC+01:00 Europe/Paris   30 mph"},
      {85, "2014-03-30 03:00:00 UTC+02:00 Europe/Paris   no GPS fix"},
      {105, "2014-03-30 03:00:01 UTC+02:00 Europe/Paris   30 mph"},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.frame);
    EXPECT_EQ(job.frames[e.frame].barText.substr(0, std::strlen(e.text)), e.text) << job.frames[e.frame].barText;
  }
}

// A .TS recording makes an evidence video too: its camera's pictures by their times from
// the file's start, the bar's time and fix from its telemetry, the range from the key
// frame before it.
TEST(EvidenceExport, ATsRecordingWithItsTelemetry) {
  TempDir in{"in"}, out{"out"};
  fixtures::TsFileOptions o;
  o.seconds = 3;
  o.width = 320;
  o.height = 240;
  o.fps = 10;
  o.audio = false;
  const std::string path = in.file("drive.TS");
  ASSERT_FALSE(fixtures::writeTsFile(path, o));
  const double start = 1398961800;  // the fixture's first record, 2014-05-01 16:30:00 UTC
  const struct {
    std::optional<double> from, to;
    int firstNumber, count;
  } cases[] = {{std::nullopt, std::nullopt, 0, 30}, {1.5, 2.5, 10, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstNumber);
    fs::remove_all(out.path());
    fs::create_directories(out.path());
    EvidenceRequest request;
    request.recordings = {path};
    request.outputFolder = out.path().string();
    request.from = c.from;
    request.to = c.to;
    request.options.zone = {TimeZoneMode::Utc, 0};
    request.options.preset = "ultrafast";
    std::vector<EvidenceFrame> frames;
    request.onFrame = [&](const EvidenceFrame& f) { frames.push_back(f); };
    const ExportResult result = exportEvidence(request);
    ASSERT_EQ(result.files.size(), 1u);
    const DecodedVideo video = decodeFile(result.files[0]);
    EXPECT_EQ(video.width, 320);
    std::string shown;
    for (const int n : video.numbers) shown += std::to_string(n) + " ";
    ASSERT_EQ(static_cast<int>(video.numbers.size()), c.count) << shown;
    ASSERT_EQ(static_cast<int>(frames.size()), c.count);
    EXPECT_EQ(video.numbers.front(), c.firstNumber);
    EXPECT_EQ(video.numbers.back(), c.firstNumber + c.count - 1);
    for (const std::size_t k : {std::size_t{0}, frames.size() - 1}) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(frames[k].utc, start + video.numbers[k] / 10.0, 0.1 + 1e-3);
      EXPECT_NE(frames[k].barText.find("km/h"), std::string::npos) << frames[k].barText;
    }
  }
}

TEST(EvidenceExport, CancelAndFailureLeaveNoFile) {
  struct Case {
    const char* name;
    std::function<void(EvidenceRequest&)> change;
    bool cancelAfterFrames;
    const char* message;
  } cases[] = {
      {"cancelled midway", [](EvidenceRequest&) {}, true, "cancelled"},
      {"unknown preset", [](EvidenceRequest& r) { r.options.preset = "warp"; }, false, "preset"},
      {"range past the end",
       [](EvidenceRequest& r) {
         r.from = 100;
         r.to = 200;
       },
       false, "no pictures in the clip's range"},
      {"missing recording", [](EvidenceRequest& r) { r.recordings.push_back(r.recordings[0] + ".gone"); }, false,
       ".gone"},
      {"missing folder", [](EvidenceRequest& r) { r.outputFolder += "/nowhere"; }, false, "no such folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceJob job(evidenceOptions(90, 15));
    c.change(job.request);
    int calls = 0;
    ProgressHandler progress = [&](double) { return !(c.cancelAfterFrames && ++calls > 20); };
    try {
      exportEvidence(job.request, progress);
      ADD_FAILURE() << "no failure";
    } catch (const ExportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.cancelled(), c.cancelAfterFrames);
    }
    EXPECT_TRUE(job.outputNames().empty());
  }
}

// The UTC seconds of an MP4 creation time, "2014-05-01T16:30:00.000000Z".
double utcOfCreationTime(const std::string& text) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &micros) < 6) {
    return NAN;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm)) + micros / 1e6;
}

// The lossless export of the same recordings as job, its front camera's video.
DecodedVideo losslessFront(const EvidenceJob& job, const std::string& into) {
  ExportRequest lossless;
  lossless.recording = job.request.recordings.front();
  lossless.following.assign(job.request.recordings.begin() + 1, job.request.recordings.end());
  lossless.recordedAt = job.request.recordedAt;
  lossless.outputFolder = into;
  const ExportResult result = exportRecording(lossless);
  for (const std::string& file : result.files) {
    if (file.ends_with("-front.mp4")) return decodeFile(file);
  }
  ADD_FAILURE() << "no front video";
  return {};
}

// A unit the camera lost its power in: behind the new recording's pages lie an older
// one's. The evidence video ends where the lossless export ends, on the same clock.
TEST(EvidenceExport, ACutUnitShowsWhatTheLosslessExportShowsOnItsClock) {
  fixtures::SdRecordingOptions newer = evidenceOptions(60, 15);
  fixtures::SdRecordingOptions older = evidenceOptions(200, 15);
  older.firstFrameNumber = 1000;
  older.day = 20, older.month = 4;
  EvidenceJob job(newer);
  const std::vector<std::uint8_t> unit = fixtures::cutShortUnit(recordingFor(newer), recordingFor(older));
  job.request.recordings = {job.in.file("unit-24.sd")};
  std::ofstream(job.request.recordings[0], std::ios::binary)
      .write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
  TempDir losslessOut{"lossless"};
  const DecodedVideo lossless = losslessFront(job, losslessOut.path().string());
  ASSERT_FALSE(lossless.numbers.empty());
  for (const int number : lossless.numbers) ASSERT_LT(number, 60);

  const ExportResult result = exportEvidence(job.request);
  ASSERT_EQ(result.files.size(), 1u);
  const DecodedVideo evidence = decodeFile(result.files[0]);
  EXPECT_EQ(evidence.numbers, lossless.numbers);
  ASSERT_EQ(job.frames.size(), lossless.numbers.size());
  EXPECT_EQ(evidence.creationTime, lossless.creationTime);
  // The fixture's first fix is on its first page: 16:30:00 to the millisecond.
  EXPECT_NEAR(job.frames.front().utc, 1398961800, 1e-3);
  EXPECT_EQ(fs::path(result.files[0]).filename().string(), "20140501-163000+0000-evidence.mp4");
}

// Both exports of a recording start at one time: its first valid fix less how far into
// the recording that fix comes; without any fix the card's record time, else the file's
// time less the recording's length (a recording file is closed after its last picture).
TEST(EvidenceExport, StartsWhereTheLosslessExportStarts) {
  const double start = 1398961800;  // the fixture's start, 2014-05-01 16:30:00 UTC
  const double fileTime = 1500000000;
  struct Case {
    const char* name;
    bool anyFix;
    int lostUntilMs;  // no valid fix before this
    std::vector<double> recordedAt;
    double expected;
    double tolerance;
  } cases[] = {
      {"the first fix a second in, less its second", true, 1000, {}, start, 1 / 30.0 + 1e-3},
      {"no fix: the card's record time", false, 0, {start + 3600}, start + 3600, 1e-3},
      {"no fix: the file's time less 60 pictures at 30 a second", false, 0, {}, fileTime - 2.0, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::SdRecordingOptions o = evidenceOptions(60, 15);
    o.noFixFromMs = 0;
    o.noFixToMs = c.anyFix ? c.lostUntilMs : 1000000;
    EvidenceJob job(o);
    job.request.recordedAt = c.recordedAt;
    fs::last_write_time(job.request.recordings[0],
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                            std::chrono::seconds(static_cast<std::int64_t>(fileTime)))));
    TempDir losslessOut{"lossless"};
    const DecodedVideo lossless = losslessFront(job, losslessOut.path().string());
    EXPECT_EQ(utcOfCreationTime(lossless.creationTime), std::floor(c.expected + 1e-6)) << lossless.creationTime;
    const ExportResult result = exportEvidence(job.request);
    ASSERT_EQ(result.files.size(), 1u);
    ASSERT_FALSE(job.frames.empty());
    // An MP4's creation time holds whole seconds.
    EXPECT_NEAR(job.frames.front().utc, c.expected, c.tolerance);
    EXPECT_EQ(std::floor(job.frames.front().utc), utcOfCreationTime(lossless.creationTime));
    EXPECT_EQ(decodeFile(result.files[0]).creationTime, lossless.creationTime);
  }
}

// A .TS file's picture size is its own word: more than 4096 a side is refused before any
// picture is made, by the evidence video and by stills alike.
TEST(TsPictureBound, PicturesWiderThanTheBoundAreRefused) {
  TempDir in{"in"}, out{"out"};
  const std::string path = in.file("wide.TS");
  fixtures::TsFileOptions o;
  o.seconds = 1;
  o.width = 4112;
  o.height = 32;
  o.audio = false;
  ASSERT_EQ(fixtures::writeTsFile(path, o), std::nullopt);
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"evidence video",
       [&] {
         EvidenceRequest request;
         request.recordings = {path};
         request.outputFolder = out.path().string();
         request.options.preset = "ultrafast";
         exportEvidence(request);
       }},
      {"still", [&] { captureStills(path, 0.5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "pictures of 4112x32 were taken";
    } catch (const ExportError& e) {
      EXPECT_NE(std::string(e.what()).find("4112x32, more than 4096 a side"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(out.names().empty());
  }
}

// Each output is written through the descriptor its temporary file was made with: the
// temporary name is opened once, when it is made, and closed once, written; never opened
// again by a muxer or read back by name in faststart's second pass, which could meet
// whatever another program put under the name meanwhile. (The kernel folds an event into
// the one before it when they are the same, so the closes tell what the opens may not.)
TEST(EvidenceExport, EveryOutputIsOpenedOnceWhenItIsMade) {
  struct Case {
    const char* name;
    bool evidence;
    std::size_t outputs;
  } cases[] = {{"evidence video", true, 1}, {"lossless files", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceJob job(evidenceOptions(30, 15));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, job.out.path().c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
    if (c.evidence) {
      exportEvidence(job.request);
    } else {
      ExportRequest lossless;
      lossless.recording = job.request.recordings[0];
      lossless.outputFolder = job.out.path().string();
      exportRecording(lossless);
    }
    std::map<std::string, std::vector<std::string>> seen;  // per name, in order
    alignas(inotify_event) char buffer[1 << 16];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) {
          seen[event->name].push_back((event->mask & IN_OPEN) != 0         ? "open"
                                      : (event->mask & IN_CLOSE_WRITE) != 0 ? "closed written"
                                                                            : "closed read");
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    EXPECT_EQ(job.out.names().size(), c.outputs);
    std::size_t temporaries = 0;
    for (const auto& [name, events] : seen) {
      if (name.front() != '.') continue;  // temporary names are hidden
      ++temporaries;
      EXPECT_EQ(events, (std::vector<std::string>{"open", "closed written"})) << name;
    }
    EXPECT_EQ(temporaries, c.outputs);
  }
}

}  // namespace
}  // namespace q58::exporter::test
