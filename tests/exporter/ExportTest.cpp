// Exports of generated recordings, read back: MP4 pictures against the recording's own
// streams, clip ranges, stills with their EXIF position, and refusals that leave nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <fstream>
#include <numeric>

#include "ExporterTestSupport.h"
#include "TsFile.h"
#include "Recordings.h"
#include "exporter/Exporter.h"
#include "exporter/RecordingFile.h"
#include "player/RecordingIndex.h"

namespace q58::exporter::test {
namespace {

// With chunk set, only the first of the recording's data units goes to disk, under a unit file's
// name; otherwise the whole recording is written as one .sd file. at(0) throws if there is no unit
// at all, which is what makes the plain units[0] that follows it valid.
std::string writeRecording(const TempDir& dir, const fixtures::SdRecording& recording, bool chunk) {
  if (!chunk) {
    const std::string path = dir.file("drive.sd");
    fixtures::writeSdFile(path, recording);
    return path;
  }
  const std::string path = dir.file("unit-24.bin");
  const auto units = fixtures::dataUnits(recording);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before its path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(units.at(0).data()),
                                              static_cast<std::streamsize>(units[0].size()));
  return path;
}

// A recording written into a fresh folder, and a request to export it into another.
struct ExportJob {
  // The body may use in and out although they are declared below it: members are built from their
  // initialisers before a constructor's body runs.
  explicit ExportJob(const fixtures::SdRecording& recording, bool chunk = false) {
    request.recording = writeRecording(in, recording, chunk);
    request.outputFolder = out.path().string();
  }
  // The job owns both folders, so a test that keeps a reference to job.out must keep the job alive
  // as long.
  TempDir in{"in"}, out{"out"};
  ExportRequest request;
};

// Both ends are included: numbersFrom(30, 74) gives 45 numbers. last must not be less than first -
// 1, since a negative count would turn into a huge size in the cast.
std::vector<int> numbersFrom(int first, int last) {
  std::vector<int> v(static_cast<std::size_t>(last - first + 1));
  std::iota(v.begin(), v.end(), first);
  return v;
}

// --- Whole recordings -------------------------------------------------------------------

struct VideoCase {
  const char* name;
  int mainWidth, mainHeight, subWidth, subHeight;
  // In each case below, frames is not a multiple of gop, so the last group is a partial one: 35
  // frames in groups of 30 leave 5, and 47 in groups of 10 leave 7. An export that dropped an
  // unfinished group would lose pictures here.
  int fps, gop, frames;
  bool audio;
  bool chunk;
};

// GoogleTest finds this by the argument's namespace and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class VideoExport : public testing::TestWithParam<VideoCase> {};

TEST_P(VideoExport, BothCamerasDecodeToTheRecordingsOwnPicturesEveryFrameIncludingTheLast) {
  const VideoCase& c = GetParam();
  fixtures::SdRecordingOptions o = smallOptions(c.frames, c.gop, c.fps);
  o.mainWidth = c.mainWidth;
  o.mainHeight = c.mainHeight;
  o.subWidth = c.subWidth;
  o.subHeight = c.subHeight;
  o.audio = c.audio;
  const fixtures::SdRecording& recording = recordingFor(o);
  ExportJob job(recording, c.chunk);
  const TempDir& out = job.out;
  // Starts below any valid share, so a first report of 0 passes the check that progress never goes
  // back.
  double lastProgress = -1;
  // Returning true lets the export go on; ExportCancel below returns false to stop it.
  const ExportResult result = exportRecording(job.request, [&](double done) {
    EXPECT_GE(done, lastProgress);
    lastProgress = done;
    return true;
  });
  EXPECT_DOUBLE_EQ(lastProgress, 1.0);
  // Asserted, not just expected, because the loop below opens these files by name. The comparison
  // covers order as well as content, so an extra file fails it too.
  ASSERT_EQ(out.names(), (std::vector<std::string>{"20140501-163000-front.mp4", "20140501-163000-rear.mp4"}));
  EXPECT_EQ(result.files, (std::vector<std::string>{out.file("20140501-163000-front.mp4"),
                                                    out.file("20140501-163000-rear.mp4")}));

  // frames is a reference into the recording, which must stay alive while the table is used. Each
  // row pairs one output file with the stream it was made from.
  struct Stream {
    const char* file;
    const std::vector<fixtures::EncodedFrame>& frames;
    int width, height;
  };
  for (const Stream& s : {Stream{"20140501-163000-front.mp4", recording.main.frames, c.mainWidth, c.mainHeight},
                          Stream{"20140501-163000-rear.mp4", recording.sub.frames, c.subWidth, c.subHeight}}) {
    SCOPED_TRACE(s.file);
    const DecodedVideo video = decodeFile(out.file(s.file));
    // The recording's own frames are decoded without any container, giving the hashes the MP4 has
    // to match. Equal hashes mean equal decoded pictures, so lossy encoding on the way would show
    // up here.
    const DecodedVideo expected = decodeFrames(s.frames);
    EXPECT_NE(video.format.find("mp4"), std::string::npos);
    // Packets and decoded pictures are counted apart: a frame can be present in the file and still
    // fail to decode, and the last one is the easiest to lose.
    EXPECT_EQ(video.packets, c.frames);
    ASSERT_EQ(video.hashes.size(), static_cast<std::size_t>(c.frames));
    EXPECT_EQ(video.hashes, expected.hashes);
    // The numbers are read from the pictures themselves, so this also catches frames that are
    // swapped, repeated or skipped.
    EXPECT_EQ(video.numbers, numbersFrom(0, c.frames - 1));
    EXPECT_EQ(video.width, s.width);
    EXPECT_EQ(video.height, s.height);
    // Compared as a quotient, so the file may state the rate in any terms: 30/1 and 30000/1000
    // both pass.
    EXPECT_EQ(video.rateNum * 1.0 / video.rateDen, c.fps);
    EXPECT_EQ(video.avgRateNum * 1.0 / video.avgRateDen, c.fps);
    EXPECT_EQ(video.creationTime, "2014-05-01T16:30:00.000000Z");
    // faststart: the index comes before the pictures.
    const std::string bytes = readWhole(out.file(s.file));
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  }
}

// Each case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Recordings, VideoExport,
    testing::Values(VideoCase{"camera_sizes_30fps", 1280, 720, 640, 480, 30, 30, 35, true, false},
                    VideoCase{"small_25fps_short_groups", 176, 144, 160, 120, 25, 10, 47, true, false},
                    VideoCase{"no_audio_records", 176, 144, 160, 120, 30, 7, 20, false, false},
                    VideoCase{"card_unit_chunk_file", 176, 144, 160, 120, 30, 15, 40, true, true}),
    [](const auto& test) { return std::string(test.param.name); });

// --- Clips ------------------------------------------------------------------------------

struct ClipCase {
  const char* name;
  // nullopt leaves that side open: no from starts at the first picture, no to runs to the last.
  std::optional<double> from, to;
  int first, last;  // picture numbers of the clip's first and last frames
  // The time of the clip's first picture, not of the requested start: a clip asked for from 1.5 s
  // begins at frame 30, one second in, and is stamped 16:30:01.
  const char* stamp;
  const char* creationTime;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class ClipExport : public testing::TestWithParam<ClipCase> {};

TEST_P(ClipExport, StartsAtTheKeyFrameAtOrBeforeTheStartAndEndsBeforeTheEnd) {
  const ClipCase& c = GetParam();
  ExportJob job(recordingFor(smallOptions(90, 30)));
  const TempDir& out = job.out;
  job.request.from = c.from;
  job.request.to = c.to;
  exportRecording(job.request);
  const std::string stamp = c.stamp;
  ASSERT_EQ(out.names(), (std::vector<std::string>{stamp + "-front.mp4", stamp + "-rear.mp4"}));
  for (const char* camera : {"-front.mp4", "-rear.mp4"}) {
    SCOPED_TRACE(camera);
    const DecodedVideo video = decodeFile(out.file(stamp + camera));
    EXPECT_EQ(video.numbers, numbersFrom(c.first, c.last));
    EXPECT_EQ(video.creationTime, c.creationTime);
  }
}

// The edges: a start on a key frame stays there (1.0 gives frame 30); 0.95 is just short of it and
// goes back to frame 0, with the end at 1.0 leaving out frame 30; an end past the recording, 60.0,
// stops at its last frame, 89.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ClipExport,
    testing::Values(
        ClipCase{"middle_of_a_group", 1.5, 2.5, 30, 74, "20140501-163001", "2014-05-01T16:30:01.000000Z"},
        ClipCase{"start_on_a_key_frame", 1.0, 1.1, 30, 32, "20140501-163001", "2014-05-01T16:30:01.000000Z"},
        ClipCase{"inside_the_first_group", 0.95, 1.0, 0, 29, "20140501-163000", "2014-05-01T16:30:00.000000Z"},
        ClipCase{"from_only", 2.0, std::nullopt, 60, 89, "20140501-163002", "2014-05-01T16:30:02.000000Z"},
        ClipCase{"to_only", std::nullopt, 0.5, 0, 14, "20140501-163000", "2014-05-01T16:30:00.000000Z"},
        ClipCase{"to_beyond_the_end", 2.9, 60.0, 60, 89, "20140501-163002", "2014-05-01T16:30:02.000000Z"}),
    [](const auto& test) { return std::string(test.param.name); });

// After a cold start the first fix comes late; the files are named and stamped from the
// first picture's time, the fix's time less how far into the recording it comes.
TEST(ExportStart, IsTheFirstFixTimeLessItsOffsetIntoTheRecording) {
  fixtures::SdRecordingOptions o = smallOptions(90, 30);
  o.noFixFromMs = 0;
  // The first valid fix therefore carries a time well after 16:30:00, and a name taken straight
  // from it would be too late. The second case starts at 2.0, after the gap, and must agree with
  // the same starting time.
  o.noFixToMs = 1700;
  const struct {
    std::optional<double> from;
    const char* stamp;
    const char* creationTime;
  } cases[] = {
      {std::nullopt, "20140501-163000", "2014-05-01T16:30:00.000000Z"},
      {2.0, "20140501-163002", "2014-05-01T16:30:02.000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    ExportJob job(recordingFor(o));
    job.request.from = c.from;
    exportRecording(job.request);
    const std::string stamp = c.stamp;
    ASSERT_EQ(job.out.names(), (std::vector<std::string>{stamp + "-front.mp4", stamp + "-rear.mp4"}));
    EXPECT_EQ(decodeFile(job.out.file(stamp + "-front.mp4")).creationTime, c.creationTime);
  }
}

// --- Stills -----------------------------------------------------------------------------

// With the recording's key-frame index a still is read from the key frames before its
// moment instead of the first page, and shows the same pictures.
TEST(StillFromKeyFrames, ShowsWhatAReadingFromTheStartShows) {
  // A chunk file and a whole recording are indexed as different kinds, so both readings are
  // compared for each.
  for (const bool chunk : {false, true}) {
    SCOPED_TRACE(chunk ? "card unit chunk file" : "recording file");
    ExportJob job(recordingFor(smallOptions(90, 30)), chunk);
    const std::string& path = job.request.recording;
    const auto index = player::buildRecordingIndex(path, chunk ? player::FileKind::Chunk : player::FileKind::Recording);
    ASSERT_TRUE(index);
    // Moments on a key frame (0.0, 1.0), inside a group (0.5, 1.55) and near the end in the last
    // group (2.95).
    for (const double seconds : {0.0, 0.5, 1.0, 1.55, 2.95}) {
      SCOPED_TRACE(seconds);
      const Stills fromStart = captureStills(path, seconds);
      // The optional third argument is the index; the call before it goes without and reads from
      // the start. Both must give the same pictures and the same fix.
      const Stills fromKey = captureStills(path, seconds, &*index);
      EXPECT_EQ(testsupport::frameNumberOf(fromKey.front), testsupport::frameNumberOf(fromStart.front));
      // The frame shown is the last one begun by then: 1.55 s is 46.5 frames, so frame 46. The
      // small addition keeps a product that rounds to just under a whole number from losing a
      // frame in the cast.
      EXPECT_EQ(testsupport::frameNumberOf(fromKey.front), static_cast<int>(seconds * 30 + 1e-6));
      // The rear picture and the fix are optional and are dereferenced below, so a missing one has
      // to end the test here.
      ASSERT_TRUE(fromKey.rear && fromStart.rear);
      EXPECT_EQ(testsupport::frameNumberOf(*fromKey.rear), testsupport::frameNumberOf(*fromStart.rear));
      ASSERT_TRUE(fromKey.fix && fromStart.fix);
      EXPECT_EQ(fromKey.fix->utcSeconds, fromStart.fix->utcSeconds);
      EXPECT_EQ(fromKey.fix->utcMillis, fromStart.fix->utcMillis);
    }
  }
}

struct StillCase {
  const char* name;
  double seconds;
  int frame;  // the frame shown then
  double latitude, longitude;  // the recording's starting position
  // EXIF keeps the hemisphere as a letter apart from the degrees, which is why the letters are
  // expected on their own and one case lies south and west.
  const char* latitudeRef;
  const char* longitudeRef;
  const char* stamp;
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

class StillExport : public testing::TestWithParam<StillCase> {};

TEST_P(StillExport, WritesBothCamerasPicturesWithTheFixInTheirGpsTags) {
  const StillCase& c = GetParam();
  fixtures::SdRecordingOptions o = smallOptions(90, 30);
  o.latitude = c.latitude;
  o.longitude = c.longitude;
  ExportJob job(recordingFor(o));
  const TempDir& out = job.out;
  job.request.video = false;
  job.request.still = c.seconds;
  exportRecording(job.request);
  const std::string stamp = c.stamp;
  ASSERT_EQ(out.names(), (std::vector<std::string>{stamp + "-front.jpg", stamp + "-rear.jpg"}));

  // The sentence the generator would write at the picture's own time, in whole milliseconds: frame
  // 45 at 30 a second gives 1500, frame 89 gives 2966.
  const SentencePosition expected =
      positionOf(fixtures::gprmcSentence(o, static_cast<std::uint32_t>(c.frame * 1000 / o.frameRate)));
  struct Camera {
    const char* file;
    int width, height;
    double turn;  // the picture's direction less the direction of travel
  };
  for (const Camera& camera : {Camera{"-front.jpg", 176, 144, 0.0}, Camera{"-rear.jpg", 160, 120, 180.0}}) {
    SCOPED_TRACE(camera.file);
    const std::string path = out.file(stamp + camera.file);
    const auto jpeg = readJpeg(path);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, camera.width);
    EXPECT_EQ(jpeg->height, camera.height);
    EXPECT_EQ(jpeg->number, c.frame);

    const GpsTags gps = readGpsTags(path);
    ASSERT_TRUE(gps.latitude && gps.longitude);
    EXPECT_EQ(gps.latitudeRef, c.latitudeRef);
    EXPECT_EQ(gps.longitudeRef, c.longitudeRef);
    // The fix of the page that carried the picture: small pictures share a page with up to
    // a second of others, about 13 m at 48 km/h.
    EXPECT_NEAR(*gps.latitude, expected.latitude, 1.5e-4);
    // The same tolerance covers less ground in longitude than in latitude: about 15 m at 25
    // degrees and 14 m at 34, still more than the 13 m a second of travel makes.
    EXPECT_NEAR(*gps.longitude, expected.longitude, 1.5e-4);
    EXPECT_EQ(gps.speedRef, "K");
    ASSERT_TRUE(gps.speed);
    EXPECT_NEAR(*gps.speed, 48.0, 0.2);
    ASSERT_TRUE(gps.track && gps.imageDirection);
    // The sum is wrapped to a full circle: a track of 200 degrees gives the rear camera 380, which
    // is a direction of 20. The front camera adds nothing.
    EXPECT_NEAR(std::fmod(*gps.track + camera.turn, 360.0), *gps.imageDirection, 0.02);
    EXPECT_EQ(gps.dateStamp, "2014:05:01");
    ASSERT_TRUE(gps.timeOfDay);
    // Seconds since midnight: 16:30:00 is 59400, so frame 45 is expected near 59401.5. The allowed
    // second is again the distance between a picture and its page's fix.
    EXPECT_NEAR(*gps.timeOfDay, 16 * 3600 + 30 * 60 + c.frame / 30.0, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StillExport,
    testing::Values(StillCase{"first_frame", 0.0, 0, 25.0330, 121.5654, "N", "E", "20140501-163000"},
                    StillCase{"inside_a_group", 1.5, 45, 25.0330, 121.5654, "N", "E", "20140501-163001"},
                    StillCase{"last_frame_of_the_recording", 2.99, 89, 25.0330, 121.5654, "N", "E",
                              "20140501-163002"},
                    StillCase{"southern_and_western_hemispheres", 1.0, 30, -33.8688, -70.6693, "S", "W",
                              "20140501-163001"}),
    [](const auto& test) { return std::string(test.param.name); });

// A .TS recording's still: its one video stream is the front camera; the fix is the
// telemetry record's at or before the moment.
struct TsStillCase {
  const char* name;
  double seconds;
  int frame;   // the picture shown then (10 fps, a key frame a second)
  int record;  // the telemetry record whose fix goes into EXIF
  // When the first telemetry record comes, in milliseconds from the start. A value above the
  // still's moment means that no fix comes at or before it.
  int firstRecordMs;
  // The seconds are characters 13 and 14; the test cuts them out to check the time taken, so the
  // layout yyyymmdd-hhmmss matters beyond the file's name.
  const char* stamp;
};

void PrintTo(const TsStillCase& c, std::ostream* os) { *os << c.name; }

class TsStillExport : public testing::TestWithParam<TsStillCase> {};

TEST_P(TsStillExport, WritesTheFrontPictureShownThenWithTheFixOfThatMoment) {
  const TsStillCase& c = GetParam();
  ::setenv("TZ", "UTC", 1);  // the time taken is written in the machine's zone
  ::tzset();
  fixtures::TsFileOptions o;
  o.seconds = 6;
  o.width = 320;
  o.height = 176;
  o.fps = 10;
  o.firstRecordMs = c.firstRecordMs;
  TempDir in("in"), out("out");
  ExportRequest request;
  request.recording = in.file("drive.TS");
  // The writer returns an optional error, so nullopt means the file was written. Without that
  // check a failed fixture would look like a failed export.
  ASSERT_EQ(fixtures::writeTsFile(request.recording, o), std::nullopt);
  request.outputFolder = out.path().string();
  request.video = false;
  request.still = c.seconds;
  const ExportResult result = exportRecording(request);
  const std::string file = std::string(c.stamp) + "-front.jpg";
  ASSERT_EQ(out.names(), std::vector<std::string>{file});
  EXPECT_EQ(result.files, std::vector<std::string>{out.file(file)});

  const auto jpeg = readJpeg(out.file(file));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 320);
  EXPECT_EQ(jpeg->height, 176);
  EXPECT_EQ(jpeg->number, c.frame);

  // at() throws if a case names a record the options do not produce, so a wrong case cannot
  // compare against stray memory.
  const fixtures::TsTelemetryRecord record = fixtures::tsTelemetryRecords(o).at(static_cast<std::size_t>(c.record));
  const SentencePosition expected = positionOf(record.sentence);
  const GpsTags gps = readGpsTags(out.file(file));
  ASSERT_TRUE(gps.latitude && gps.longitude && gps.speed && gps.track && gps.imageDirection && gps.timeOfDay);
  EXPECT_NEAR(*gps.latitude, expected.latitude, 1e-6);
  EXPECT_NEAR(*gps.longitude, expected.longitude, 1e-6);
  EXPECT_EQ(gps.latitudeRef, "N");
  EXPECT_EQ(gps.longitudeRef, "E");
  // In the sentence the speed follows the longitude's hemisphere letter, so the number starts
  // three characters after the match on ",E,"; stod stops at the next comma. The sentence gives
  // knots, and one knot is 1.852 km/h.
  EXPECT_NEAR(*gps.speed, std::stod(record.sentence.substr(record.sentence.find(",E,") + 3)) * 1.852, 0.01);
  EXPECT_NEAR(*gps.imageDirection, *gps.track, 0.02);
  EXPECT_EQ(gps.dateStamp, "2014:05:01");
  // The record's ticks run at 90000 a second, so 180000 of them put the fix at 16:30:02. The
  // tolerance is tight because here the exact record is known.
  EXPECT_NEAR(*gps.timeOfDay, 16 * 3600 + 30 * 60 + record.ticks / 90000.0, 0.01);
  // When it was taken, in this machine's zone with its offset: the second the name gives.
  EXPECT_EQ(gps.taken, "2014:05:01 16:30:" + std::string(c.stamp).substr(13, 2));
  // The zone was set to UTC at the top of the test, so the offset does not depend on the machine
  // the test runs on.
  EXPECT_EQ(gps.takenOffset, "+00:00");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, TsStillExport,
    testing::Values(TsStillCase{"first_picture", 0.0, 0, 0, 0, "20140501-163000"},
                    TsStillCase{"inside_a_group", 2.45, 24, 2, 0, "20140501-163002"},
                    TsStillCase{"on_a_key_frame", 3.0, 30, 3, 0, "20140501-163003"},
                    TsStillCase{"last_picture", 5.95, 59, 5, 0, "20140501-163005"},
                    TsStillCase{"before_the_first_fix", 0.2, 2, 0, 500, "20140501-163000"},
                    // The first fix comes 2.5 s in: the file still starts at 16:30:00.
                    TsStillCase{"after_a_cold_start", 0.2, 2, 0, 2500, "20140501-163000"}),
    [](const auto& test) { return std::string(test.param.name); });

// --- Routes -----------------------------------------------------------------------------

// What the route of a generated recording must hold: one point per run of equal sentences
// on the main pages, at the time of the last main frame that begins in the page.
struct ExpectedPoint {
  // Kept as raw text: equal text is what marks a repeated fix, and the test later parses the
  // position and time from it.
  std::string sentence;
  double seconds;
};
// Works out the route straight from the page bytes, independently of the exporter. One pass goes
// through the pages, with a frame counter that only moves forward, so it relies on the frames'
// placements being in page order.
std::vector<ExpectedPoint> expectedRoute(const fixtures::SdRecording& recording, int fps) {
  std::vector<ExpectedPoint> points;
  std::size_t frame = 0;
  for (std::size_t page = 0; page < recording.pageCount(); ++page) {
    const std::uint8_t* p = recording.pages.data() + page * fixtures::SD_PAGE_SIZE;
    if (p[fixtures::SD_PAGE_DATA_SIZE + 14] != 0) continue;  // main pages only
    // Afterwards frame is the number of main frames begun on this page or earlier, so the last of
    // them is frame - 1. Comparing with <= rather than == also takes in frames placed on pages the
    // loop skipped.
    while (frame < recording.main.placements.size() &&
           recording.main.placements[frame].page <= static_cast<std::int64_t>(page)) {
      ++frame;
    }
    const std::string sentence(reinterpret_cast<const char*>(p + fixtures::SD_PAGE_DATA_SIZE + 344));
    // Only neighbours are compared, so the first page of a run sets the point's time, and a
    // sentence that came back after a different one would count again.
    if (!points.empty() && points.back().sentence == sentence) continue;
    // With 46 frames begun at 30 a second, the point lies at 45 / 30 = 1.5 s. The test for zero
    // keeps the unsigned frame - 1 from wrapping round before the first frame.
    points.push_back({sentence, frame == 0 ? 0.0 : static_cast<double>(frame - 1) / fps});
  }
  return points;
}

// Values of one attribute or element, in document order.
std::vector<std::string> allBetween(const std::string& text, const std::string& open, const std::string& close) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const std::size_t begin = at + open.size();
    // If close is never found, the length becomes very large and substr simply takes the rest of
    // the text.
    out.push_back(text.substr(begin, text.find(close, begin) - begin));
  }
  return out;
}

struct RouteCase {
  const char* name;
  double latitude, longitude;
  std::optional<double> from, to;
  const char* stamp;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteExport : public testing::TestWithParam<RouteCase> {};

// The expected points come from expectedRoute and the actual ones from a plain text search of the
// files. Their number is checked for the whole route, position and time for the first point.
TEST_P(RouteExport, GpxAndKmlHoldEveryDistinctFixWithLatitudeAndLongitudeInTheirPlaces) {
  const RouteCase& c = GetParam();
  fixtures::SdRecordingOptions o = smallOptions(90, 30);
  o.latitude = c.latitude;
  o.longitude = c.longitude;
  const fixtures::SdRecording& recording = recordingFor(o);
  ExportJob job(recording);
  const TempDir& out = job.out;
  job.request.video = false;
  job.request.gpx = true;
  job.request.kml = true;
  job.request.from = c.from;
  job.request.to = c.to;
  exportRecording(job.request);
  const std::string stamp = c.stamp;
  ASSERT_EQ(out.names(), (std::vector<std::string>{stamp + ".gpx", stamp + ".kml"}));

  std::vector<ExpectedPoint> expected;
  for (const ExpectedPoint& p : expectedRoute(recording, o.frameRate)) {
    // The range is half open like a clip's: a point at from is kept and one at to is not. Without
    // an end, 1e9 seconds lies far beyond a recording of three.
    if (p.seconds >= c.from.value_or(0) && p.seconds < c.to.value_or(1e9)) expected.push_back(p);
  }
  // Guards the front() calls that follow, which are undefined on an empty vector.
  ASSERT_FALSE(expected.empty());
  const SentencePosition first = positionOf(expected.front().sentence);

  const std::string gpx = readWhole(out.file(stamp + ".gpx"));
  EXPECT_NE(gpx.find("<gpx version=\"1.1\""), std::string::npos);
  const auto lats = allBetween(gpx, "<trkpt lat=\"", "\"");
  const auto lons = allBetween(gpx, "lon=\"", "\"");
  // This collects each time element in the document, so the size check below also requires that
  // none stands outside the track points.
  const auto times = allBetween(gpx, "<time>", "</time>");
  ASSERT_EQ(lats.size(), expected.size());
  ASSERT_EQ(lons.size(), expected.size());
  ASSERT_EQ(times.size(), expected.size());
  EXPECT_NEAR(std::stod(lats[0]), first.latitude, 1e-6);
  EXPECT_NEAR(std::stod(lons[0]), first.longitude, 1e-6);
  // The sentence's hhmmss.sss and ddmmyy as an ISO time.
  const std::string t = expected.front().sentence.substr(7, 10);
  // That example becomes 2014-05-01T16:30:01.500Z; a fraction of 000 is left out, giving a time
  // that ends in whole seconds.
  EXPECT_EQ(times[0], "2014-05-01T" + t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2) +
                          (t.substr(7, 3) == "000" ? "" : "." + t.substr(7, 3)) + "Z");
  EXPECT_EQ(allBetween(gpx, "<gpxtpx:speed>", "<").size(), expected.size());

  const std::string kml = readWhole(out.file(stamp + ".kml"));
  const auto coordinates = allBetween(kml, "<coordinates>\n", "</coordinates>");
  ASSERT_EQ(coordinates.size(), 1u);
  std::vector<std::string> triples;
  std::stringstream lines(coordinates[0]);
  for (std::string line; std::getline(lines, line);) {
    // Only lines with a comma are coordinates; this passes over blank lines and the indentation
    // before the closing tag. Leading spaces are cut so that the first number starts the string.
    if (line.find(',') != std::string::npos) triples.push_back(line.substr(line.find_first_not_of(' ')));
  }
  ASSERT_EQ(triples.size(), expected.size());
  const std::string& one = triples[0];
  EXPECT_NEAR(std::stod(one.substr(0, one.find(','))), first.longitude, 1e-6);  // longitude first
  // stod stops at the first character that cannot belong to a number, so anything after a second
  // comma is ignored.
  EXPECT_NEAR(std::stod(one.substr(one.find(',') + 1)), first.latitude, 1e-6);
}

// Latitude and longitude are far apart in each case, so swapping them could not pass the
// comparison with the first fix.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteExport,
    testing::Values(RouteCase{"whole_recording", 25.0330, 121.5654, std::nullopt, std::nullopt, "20140501-163000"},
                    RouteCase{"southern_and_western", -33.8688, -70.6693, std::nullopt, std::nullopt, "20140501-163000"},
                    RouteCase{"clip_range", 25.0330, 121.5654, 1.0, 2.0, "20140501-163001"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RouteExportWithoutFixes, SaysSoAndWritesTheOtherFiles) {
  fixtures::SdRecordingOptions o = smallOptions(20, 10);
  const fixtures::SdRecording& recording = recordingFor(o);
  // A copy, because recordingFor hands out a const reference and the sentences are about to be
  // changed.
  fixtures::SdRecording invalid = recording;
  // Every sentence's status becomes V: no valid fix anywhere.
  for (std::size_t page = 0; page < invalid.pageCount(); ++page) {
    char* sentence = reinterpret_cast<char*>(invalid.pages.data() + page * fixtures::SD_PAGE_SIZE +
                                             fixtures::SD_PAGE_DATA_SIZE + 344);
    // status points at the comma, so index 1 is the letter. One character replaces another, which
    // leaves the sentence's length and the page layout as they were. A page without a match is
    // left alone.
    if (char* status = std::strstr(sentence, ",A,")) status[1] = 'V';
  }
  ExportJob job(invalid);
  const TempDir& out = job.out;
  job.request.gpx = true;
  const ExportResult result = exportRecording(job.request);
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_NE(result.notes[0].find("no valid position fix"), std::string::npos);
  EXPECT_EQ(result.files.size(), 2u);  // both cameras, named after the file's time
  // The missing route must not leave a file of its own, so each name has to end in .mp4.
  for (const std::string& name : out.names()) EXPECT_EQ(name.substr(name.size() - 4), ".mp4");
}

// A file's kind is its content's: a transport stream under a raw recording's name is
// still a .TS (its video is standard, its route its telemetry's), and a raw recording
// under a .TS name is still raw.
TEST(RecordingKindByContent, NamesDoNotDecideWhatAFileHolds) {
  TempDir in("in");
  const std::string tsAsSd = in.file("drive.sd");
  ASSERT_EQ(fixtures::writeTsFile(tsAsSd, fixtures::TsFileOptions{.seconds = 2}), std::nullopt);
  const std::string rawAsTs = in.file("drive.TS");
  fixtures::writeSdFile(rawAsTs, recordingFor(smallOptions(20, 10)));
  const std::string chunkAsTs = in.file("unit.ts");
  q58::testsupport::writeChunkFile(chunkAsTs, recordingFor(smallOptions(20, 10)));
  const struct {
    const char* name;
    std::string path;
    RecordingKind kind;
    std::vector<std::string> files;  // a video and route export writes
  } cases[] = {
      {"transport stream named .sd", tsAsSd, RecordingKind::Ts, {"20140501-163000.gpx"}},
      {"recording file named .TS", rawAsTs, RecordingKind::Sd,
       {"20140501-163000-front.mp4", "20140501-163000-rear.mp4", "20140501-163000.gpx"}},
      {"chunk file named .ts", chunkAsTs, RecordingKind::Chunk,
       {"20140501-163000-front.mp4", "20140501-163000-rear.mp4", "20140501-163000.gpx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordingFile::kindOf(c.path), c.kind);
    // A fresh folder for each case: the cases produce the same names, and an export refuses to
    // overwrite what an earlier one left.
    TempDir out("out");
    ExportRequest request;
    request.recording = c.path;
    request.outputFolder = out.path().string();
    request.gpx = true;
    // For the transport stream only the route is asked for, so its expected list holds just the
    // .gpx, while the raw kinds give both cameras as well.
    request.video = c.kind != RecordingKind::Ts;
    const ExportResult result = exportRecording(request);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(result.notes.empty()) << result.notes.front();
    EXPECT_EQ(out.names(), c.files);
  }
}

// --- Refusals and failures --------------------------------------------------------------

struct FailureCase {
  const char* name;
  // Makes the recording (in `in`) and returns its path; may change the request.
  std::function<std::string(const TempDir& in, ExportRequest& request)> make;
  const char* message;  // part of the error's text
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ExportFailure : public testing::TestWithParam<FailureCase> {};

// Each case must end in an ExportError whose text holds the given part, and must not count as
// cancelled: that flag is for an export stopped by its progress callback.
TEST_P(ExportFailure, SaysWhyAndLeavesNoFile) {
  const FailureCase& c = GetParam();
  TempDir in("in"), out("out");
  ExportRequest request;
  request.outputFolder = out.path().string();
  // Set before make runs, so a case can still move the moment, turn off the video or clear the
  // still to aim at one path through the export.
  request.still = 0.5;
  request.recording = c.make(in, request);
  try {
    exportRecording(request);
    ADD_FAILURE() << "no error";
  } catch (const ExportError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    EXPECT_FALSE(e.cancelled());
  }
  if (fs::exists(out.path())) {
    EXPECT_TRUE(out.names().empty());
  }
}

// Twenty frames at 30 a second last about two thirds of a second, so the still at 10 s lies far
// past the end.
std::string shortRecording(const TempDir& in) {
  const std::string path = in.file("short.sd");
  fixtures::writeSdFile(path, recordingFor(smallOptions(20, 10)));
  return path;
}

// Fills a file with one repeated byte; a size of 0 creates an empty file. The temporary stream
// closes before the path is returned.
std::string fileOf(const TempDir& in, const std::string& name, std::size_t size, std::uint8_t byte) {
  std::ofstream(in.file(name), std::ios::binary) << std::string(size, static_cast<char>(byte));
  return in.file(name);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ExportFailure,
    testing::Values(
        FailureCase{"missing_recording", [](const TempDir& in, ExportRequest&) { return in.file("gone.sd"); },
                    "gone.sd: not found"},
        FailureCase{"folder_as_recording", [](const TempDir& in, ExportRequest&) { return in.path().string(); },
                    "is a folder"},
        FailureCase{"empty_file",
                    [](const TempDir& in, ExportRequest&) { return fileOf(in, "empty.sd", 0, 0); },
                    "damaged recording"},
        FailureCase{"zeros_without_pages",
                    [](const TempDir& in, ExportRequest&) { return fileOf(in, "zeros.sd", 3 << 20, 0); },
                    "damaged recording"},
        FailureCase{"pages_without_pictures",
                    [](const TempDir& in, ExportRequest&) {
                      fixtures::PageFields fields;
                      fields.frameRate = 30;
                      std::vector<std::uint8_t> pages;
                      for (int i = 0; i < 8; ++i) {
                        // The eight pages alternate between stream types 0 and 1, so neither
                        // camera is simply absent: both have pages, built with no picture data.
                        fields.streamType = static_cast<std::uint8_t>(i % 2);
                        const auto page = fixtures::buildPage(fields, {}, 0x5a);
                        pages.insert(pages.end(), page.begin(), page.end());
                      }
                      std::ofstream(in.file("blank.sd"), std::ios::binary)
                          .write(reinterpret_cast<const char*>(pages.data()), static_cast<std::streamsize>(pages.size()));
                      return in.file("blank.sd");
                    },
                    "damaged recording"},
        FailureCase{"still_after_the_end",
                    [](const TempDir& in, ExportRequest& r) {
                      // With the video off, the still is the only thing asked for, so the error
                      // has to come from it.
                      r.video = false;
                      r.still = 10.0;
                      return shortRecording(in);
                    },
                    "no picture at 10"},
        FailureCase{"missing_output_folder",
                    [](const TempDir& in, ExportRequest& r) {
                      // The name is only made up here and the folder is never created; the
                      // recording itself is good, so the output folder is the one reason to
                      // refuse.
                      r.outputFolder = in.file("nowhere");
                      return shortRecording(in);
                    },
                    "nowhere: no such folder"},
        FailureCase{"clip_ending_before_it_starts",
                    [](const TempDir& in, ExportRequest& r) {
                      r.from = 2.0;
                      r.to = 1.0;
                      return shortRecording(in);
                    },
                    "end must come after its start"},
        FailureCase{"still_of_a_ts_file_after_its_end",
                    [](const TempDir& in, ExportRequest& r) {
                      r.video = false;
                      r.still = 7.0;
                      fixtures::TsFileOptions o;
                      o.seconds = 3;
                      // EXPECT rather than ASSERT, because a failing ASSERT returns from its
                      // function without a value and this lambda returns a string.
                      EXPECT_EQ(fixtures::writeTsFile(in.file("short.TS"), o), std::nullopt);
                      return in.file("short.TS");
                    },
                    "no picture at 7"},
        FailureCase{"still_of_a_damaged_ts_file",
                    [](const TempDir& in, ExportRequest& r) {
                      r.video = false;
                      // The length is ten transport stream packets of 188 bytes, each byte being
                      // the sync byte 0x47. Every packet therefore begins as it should, but what
                      // follows describes no stream.
                      return fileOf(in, "drive.TS", 188 * 10, 0x47);
                    },
                    "drive.TS"},
        FailureCase{"video_of_a_damaged_ts_file",
                    [](const TempDir& in, ExportRequest& r) {
                      r.still.reset();
                      return fileOf(in, "drive.TS", 188 * 10, 0x47);
                    },
                    "drive.TS"}),
    [](const auto& test) { return std::string(test.param.name); });

class ExistingOutput : public testing::Test {
 protected:
  // It is the rear file that already exists, so a front file left behind would show that writing
  // began before all the names were checked.
  void SetUp() override { std::ofstream(out.file("20140501-163000-rear.mp4")) << "keep me"; }
  // Must stay the first member: out and request below are references into it and are bound in
  // order of declaration.
  ExportJob job{recordingFor(smallOptions(20, 10))};
  const TempDir& out = job.out;
  ExportRequest& request = job.request;
};

TEST_F(ExistingOutput, IsNeverReplacedAndNothingElseIsWritten) {
  try {
    exportRecording(request);
    ADD_FAILURE() << "no error";
  } catch (const ExportError& e) {
    EXPECT_NE(std::string(e.what()).find("20140501-163000-rear.mp4 already exists"), std::string::npos) << e.what();
  }
  EXPECT_EQ(out.names(), std::vector<std::string>{"20140501-163000-rear.mp4"});
  EXPECT_EQ(readWhole(out.file("20140501-163000-rear.mp4")), "keep me");
}

TEST_F(ExistingOutput, IsReplacedWhenForced) {
  request.force = true;
  exportRecording(request);
  EXPECT_EQ(out.names(), (std::vector<std::string>{"20140501-163000-front.mp4", "20140501-163000-rear.mp4"}));
  // The old content was plain text, so twenty decoded pictures prove that the file was really
  // replaced.
  EXPECT_EQ(decodeFile(out.file("20140501-163000-rear.mp4")).hashes.size(), 20u);
}

// Replacing an earlier export whose route this one cannot make: the earlier route goes
// with the rest of the earlier set, so no stale file stays beside the new ones.
TEST_F(ExistingOutput, ReplacedLeavesNoEarlierFileThisExportDoesNotMake) {
  fixtures::SdRecordingOptions o = smallOptions(90, 30);
  // The gap from 1000 to 3000 ms covers the whole clip, including the part from its key frame at
  // 1.0 s, so no route can be made. The fixes before the gap still give the time for the names.
  o.noFixFromMs = 1000;
  o.noFixToMs = 3000;
  ExportJob noRoute(recordingFor(o));
  // One earlier file this export cannot make and one it will make again: the first must disappear,
  // the second must be replaced.
  std::ofstream(noRoute.out.file("20140501-163001.gpx")) << "an earlier route";
  std::ofstream(noRoute.out.file("20140501-163001-front.mp4")) << "an earlier clip";
  noRoute.request.from = 1.5;
  noRoute.request.to = 2.5;
  noRoute.request.gpx = true;
  noRoute.request.force = true;
  const ExportResult result = exportRecording(noRoute.request);
  EXPECT_EQ(noRoute.out.names(),
            (std::vector<std::string>{"20140501-163001-front.mp4", "20140501-163001-rear.mp4"}));
  EXPECT_EQ(result.notes.size(), 1u);
  EXPECT_FALSE(decodeFile(noRoute.out.file("20140501-163001-front.mp4")).hashes.empty());
}

// A cancelled export must take back its files both when it has barely begun and when it has
// finished them all.
TEST(ExportCancel, LeavesNoFileWhereverItStops) {
  for (int stopAt : {1, 2, 0}) {  // 0: at the very end, when every file is complete
    SCOPED_TRACE(stopAt);
    ExportJob job(recordingFor(smallOptions(90, 30)));
    const TempDir& out = job.out;
    ExportRequest& request = job.request;
    // Adds stills to the videos, so more than one sort of output has to be removed.
    request.still = 1.0;
    int calls = 0;
    try {
      // For stopAt 1 the first call already returns false, for 2 the second does. For 0 the answer
      // stays true until progress reaches 1.0, the last report.
      exportRecording(request, [&](double done) { return stopAt == 0 ? done < 1.0 : ++calls < stopAt; });
      ADD_FAILURE() << "not cancelled";
    } catch (const ExportError& e) {
      EXPECT_TRUE(e.cancelled());
    }
    EXPECT_TRUE(out.names().empty());
  }
}

// A write that fails half way (here the file size limit, like a full disk) names the file
// and the reason, and takes every file of the export with it.
TEST(ExportWriteFailure, LeavesNoFileBehind) {
  ExportJob job(recordingFor(smallOptions(90, 30)));
  const TempDir& out = job.out;
  const ExportRequest& request = job.request;
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error that the exporter can report.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, to 16384 bytes. The hard limit stays as it was, so the process
  // can raise the soft one again afterwards.
  small.rlim_cur = 16 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Kept for later so that the checks run after the limit is restored; the test program's own
  // output could otherwise run into it. It stays empty if nothing is thrown, and then the checks
  // fail.
  std::string message;
  try {
    exportRecording(request);
  } catch (const ExportError& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  // The name is given only up to the time, since either camera's file may be the first to reach
  // the limit.
  EXPECT_NE(message.find("cannot write " + out.file("20140501-163000-")), std::string::npos) << message;
  // Part of the system's own text for this error, "File too large", which shows that the reason is
  // passed on.
  EXPECT_NE(message.find("too large"), std::string::npos) << message;
  EXPECT_TRUE(out.names().empty());
}

}  // namespace
}  // namespace q58::exporter::test

namespace q58::exporter::test {
namespace {

// A unit whose second half is an older recording exports only the newer one.
TEST(CutUnitExport, EndsWhereTheOlderRecordingBegins) {
  fixtures::SdRecordingOptions newer = smallOptions(60, 15);
  fixtures::SdRecordingOptions older = smallOptions(200, 15);
  // Frame numbers from 1000 on make an older picture easy to tell: the newer recording's stay
  // below 60, which the last line checks for every picture exported.
  older.firstFrameNumber = 1000;
  older.day = 20, older.month = 4;
  const std::vector<std::uint8_t> unit =
      fixtures::cutShortUnit(fixtures::makeSdRecording(newer), fixtures::makeSdRecording(older));
  TempDir in{"in"}, out{"out"};
  ExportRequest request;
  request.recording = in.file("unit-24.bin");
  std::ofstream(request.recording, std::ios::binary)
      .write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
  request.outputFolder = out.path().string();
  exportRecording(request, [](double) { return true; });
  const DecodedVideo video = decodeFile(out.file("20140501-163000-front.mp4"));
  // Up to five of the sixty pictures may be missing where the older recording takes over, but no
  // more than sixty may come out.
  ASSERT_GE(video.numbers.size(), 55u);
  EXPECT_LE(video.numbers.size(), 60u);
  for (const int number : video.numbers) EXPECT_LT(number, 60);
}

}  // namespace
}  // namespace q58::exporter::test
