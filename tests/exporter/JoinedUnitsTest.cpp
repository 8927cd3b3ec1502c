// One recording over consecutive card units, each unit its own file: its pages go on from
// one file to the next (the sub-tables' serial numbers follow), and a frame runs across
// each edge. Exported together, the units are one stream: every frame once and whole.
#include <gtest/gtest.h>

#include <fstream>

#include "ExporterTestSupport.h"
#include "exporter/EvidenceVideo.h"
#include "exporter/Exporter.h"

namespace q58::exporter::test {
namespace {

// Big enough pictures, losslessly coded, that the recording's pages fill three units.
fixtures::SdRecordingOptions threeUnitOptions() {
  fixtures::SdRecordingOptions o;
  o.mainWidth = 640;
  o.mainHeight = 480;
  o.subWidth = 320;
  o.subHeight = 240;
  o.frameCount = 560;
  o.gop = 2;
  o.crf = 0;
  return o;
}

constexpr int FRAMES = 560;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Units {
  TempDir in{"units"}, out{"out"};
  std::vector<std::string> paths;
  const fixtures::SdRecording& recording = recordingFor(threeUnitOptions());

  Units() {
    const auto units = fixtures::dataUnits(recording);
    EXPECT_EQ(units.size(), 3u) << "the fixture must span three units";
    for (std::size_t k = 0; k < units.size(); ++k) {
      paths.push_back(in.file("unit-" + std::to_string(24 + k) + ".sd"));
      std::ofstream(paths.back(), std::ios::binary)
          .write(reinterpret_cast<const char*>(units[k].data()), static_cast<std::streamsize>(units[k].size()));
    }
    // A frame of each stream runs across each edge: the case this is about.
    for (const auto* stream : {&recording.main, &recording.sub}) {
      for (const std::int64_t edge : {std::int64_t{1024}, std::int64_t{2048}}) {
        const bool across = std::any_of(stream->placements.begin(), stream->placements.end() - 1, [&](const auto& p) {
          const auto& next = *(&p + 1);
          return p.page < edge && next.page >= edge && !(next.page == edge && next.pageOffset == 0);
        });
        EXPECT_TRUE(across) << "no frame across page " << edge;
      }
    }
  }
};

std::vector<int> numbersFrom(int first, int count) {
  std::vector<int> v;
  for (int n = first; n < first + count; ++n) v.push_back(n);
  return v;
}

TEST(JoinedUnits, TheExportProgramJoinsThemIntoStreamsThatDecodeCleanlyWithEveryFrameOnce) {
  Units units;
  std::string command = quoted(Q58_EXPORT_PROGRAM) + " --gpx";
  for (const std::string& path : units.paths) command += " " + quoted(path);
  command += " " + quoted(units.out.path().string()) + " 2>&1 </dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(units.out.names(), (std::vector<std::string>{"20140501-163000-front.mp4", "20140501-163000-rear.mp4",
                                                         "20140501-163000.gpx"}))
      << output;
  for (const bool main : {true, false}) {
    SCOPED_TRACE(main ? "front" : "rear");
    const DecodedVideo video =
        decodeFile(units.out.file(main ? "20140501-163000-front.mp4" : "20140501-163000-rear.mp4"));
    EXPECT_EQ(video.decodeErrors, 0);
    EXPECT_EQ(video.packets, FRAMES);
    EXPECT_EQ(video.numbers, numbersFrom(0, FRAMES));
    EXPECT_EQ(video.hashes, decodeFrames(main ? units.recording.main.frames : units.recording.sub.frames).hashes);
  }
}

// Stills of the pictures whose frames run across an edge, and of one in the last unit:
// each is the still the recording's own file gives, where no edge lies.
TEST(JoinedUnits, StillsAcrossTheEdgesShowTheirOwnPictures) {
  Units units;
  const std::string whole = units.in.file("whole.sd");
  fixtures::writeSdFile(whole, units.recording);
  std::vector<int> wanted;
  const auto& placements = units.recording.main.placements;
  for (const std::int64_t edge : {std::int64_t{1024}, std::int64_t{2048}}) {
    for (std::size_t i = 0; i + 1 < placements.size(); ++i) {
      if (placements[i].page < edge && placements[i + 1].page >= edge) wanted.push_back(static_cast<int>(i));
    }
  }
  wanted.push_back(FRAMES - 2);
  for (const int frame : wanted) {
    SCOPED_TRACE(frame);
    TempDir out("stills");
    ExportRequest request;
    request.recording = units.paths[0];
    request.following.assign(units.paths.begin() + 1, units.paths.end());
    request.outputFolder = out.path().string();
    request.video = false;
    request.still = (frame + 0.5) / 30.0;
    const ExportResult result = exportRecording(request);
    ASSERT_EQ(result.files.size(), 2u);
    TempDir fromWhole("whole-stills");
    request.recording = whole;
    request.following.clear();
    request.outputFolder = fromWhole.path().string();
    const ExportResult expected = exportRecording(request);
    ASSERT_EQ(expected.files.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      const std::optional<JpegInfo> jpeg = readJpeg(result.files[k]);
      ASSERT_TRUE(jpeg) << result.files[k];
      EXPECT_EQ(jpeg->number, frame) << result.files[k];
      EXPECT_TRUE(readWhole(result.files[k]) == readWhole(expected.files[k])) << result.files[k];
    }
  }
}

TEST(JoinedUnits, TheEvidenceVideoShowsEveryPictureOnceOnOneClock) {
  Units units;
  EvidenceRequest request;
  request.recordings = units.paths;
  request.outputFolder = units.out.path().string();
  request.options.layout = EvidenceLayoutKind::Front;
  request.options.zone = {platform::TimeZoneMode::Utc, 0};
  request.options.preset = "ultrafast";
  std::vector<EvidenceFrame> frames;
  request.onFrame = [&](const EvidenceFrame& f) { frames.push_back(f); };
  const ExportResult result = exportEvidence(request);
  ASSERT_EQ(result.files.size(), 1u);
  EXPECT_EQ(fs::path(result.files[0]).filename().string(), "20140501-163000+0000-evidence.mp4");
  const DecodedVideo video = decodeFile(result.files[0]);
  EXPECT_EQ(video.decodeErrors, 0);
  EXPECT_EQ(video.numbers, numbersFrom(0, FRAMES));
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(FRAMES));
  const double start = 1398961800;  // 2014-05-01 16:30:00 UTC, the fixture's first fix
  // The clock comes from the first fix, within a picture of the truth, and goes on by one
  // picture's time at each picture: a unit's edge does not set it again.
  EXPECT_NEAR(frames[0].utc, start, 1 / 30.0 + 1e-3);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    ASSERT_NEAR(frames[k].utc - frames[0].utc, static_cast<double>(k) / 30.0, 1e-6) << k;
  }
}

}  // namespace
}  // namespace q58::exporter::test
