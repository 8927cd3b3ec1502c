// Exports of several recordings of one drive: one MP4 per camera over all of them, every
// frame once with continuous times, the route over the same range; refused out of order
// or with a gap unless joined.
#include <gtest/gtest.h>

#include "ExporterTestSupport.h"
#include "exporter/Exporter.h"

namespace q58::exporter {
namespace {

using namespace q58::exporter::test;

// Member k of a drive: its frames go on numbering where the one before ended, and it
// starts startSecond seconds into the drive's minute.
fixtures::SdRecordingOptions memberOptions(int frames, int firstFrame, int startSecond) {
  fixtures::SdRecordingOptions o = smallOptions(frames, 15);
  o.firstFrameNumber = firstFrame;
  o.second = startSecond;
  o.longitude = 121.5 + 0.001 * startSecond;
  return o;
}

struct Drive {
  TempDir in{"trip-in"}, out{"trip-out"};
  std::vector<std::string> paths;
  std::vector<const fixtures::SdRecording*> recordings;

  // Members of 45, 60 and 30 frames (1.5, 2 and 1 s) starting at 0, 1 and 3 s.
  explicit Drive(std::vector<int> starts = {0, 1, 3}) {
    const int frames[] = {45, 60, 30};
    int first = 0;
    for (int k = 0; k < 3; ++k) {
      recordings.push_back(&recordingFor(memberOptions(frames[k], first, starts[static_cast<std::size_t>(k)])));
      paths.push_back(in.file("member" + std::to_string(k) + ".sd"));
      fixtures::writeSdFile(paths.back(), *recordings.back());
      first += frames[k];
    }
  }
  ExportRequest request(std::vector<std::size_t> order) const {
    ExportRequest r;
    r.recording = paths[order[0]];
    for (std::size_t i = 1; i < order.size(); ++i) r.following.push_back(paths[order[i]]);
    r.outputFolder = out.path().string();
    return r;
  }
  std::vector<fixtures::EncodedFrame> joined(bool main) const {
    std::vector<fixtures::EncodedFrame> all;
    for (const auto* r : recordings) {
      const auto& frames = main ? r->main.frames : r->sub.frames;
      all.insert(all.end(), frames.begin(), frames.end());
    }
    return all;
  }
};

std::vector<int> numbersFrom(int first, int last) {
  std::vector<int> v;
  for (int n = first; n <= last; ++n) v.push_back(n);
  return v;
}

TEST(TripExport, FramesOfEveryMemberOnceHashEqualToTheMembersStreamsJoined) {
  Drive drive;
  ExportRequest r = drive.request({0, 1, 2});
  r.gpx = true;
  const ExportResult result = exportRecording(r);
  ASSERT_EQ(drive.out.names(), (std::vector<std::string>{"20140501-163000-front.mp4", "20140501-163000-rear.mp4",
                                                         "20140501-163000.gpx"}));
  for (bool main : {true, false}) {
    SCOPED_TRACE(main ? "front" : "rear");
    const DecodedVideo video = decodeFile(drive.out.file(main ? "20140501-163000-front.mp4" : "20140501-163000-rear.mp4"));
    const DecodedVideo expected = decodeFrames(drive.joined(main));
    EXPECT_EQ(video.packets, 135);
    EXPECT_EQ(video.hashes, expected.hashes);
    EXPECT_EQ(video.numbers, numbersFrom(0, 134));
    EXPECT_EQ(video.avgRateNum * 1.0 / video.avgRateDen, 30.0);  // continuous timestamps
  }
  // The route goes on over every member.
  const std::string gpx = readWhole(drive.out.file("20140501-163000.gpx"));
  for (const char* longitude : {"121.500", "121.501", "121.503"}) {
    EXPECT_NE(gpx.find(std::string("lon=\"") + longitude), std::string::npos) << longitude << gpx.substr(0, 600);
  }
}

TEST(TripExport, AClipSpanningMembersStartsAtTheKeyFrameBeforeItAndEndsBeforeItsEnd) {
  Drive drive;
  ExportRequest r = drive.request({0, 1, 2});
  r.from = 1.1;  // frame 33, in the second member; its key frame is frame 30
  r.to = 3.6;    // up to frame 107, in the third member
  exportRecording(r);
  const DecodedVideo video = decodeFile(drive.out.file("20140501-163001-front.mp4"));
  EXPECT_EQ(video.numbers, numbersFrom(30, 107));
}

TEST(TripExport, RefusesRecordingsOutOfOrderAndGapsUnlessJoined) {
  {
    Drive drive;
    EXPECT_THROW(exportRecording(drive.request({1, 0, 2})), ExportError);
    EXPECT_TRUE(drive.out.names().empty());
  }
  Drive gapped({0, 1, 20});  // the third member starts 17 s after the second ends
  try {
    exportRecording(gapped.request({0, 1, 2}));
    ADD_FAILURE() << "a gap of 17 s was exported";
  } catch (const ExportError& e) {
    EXPECT_NE(std::string(e.what()).find("--join"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(gapped.out.names().empty());
  ExportRequest joined = gapped.request({0, 1, 2});
  joined.join = true;
  exportRecording(joined);
  EXPECT_EQ(decodeFile(gapped.out.file("20140501-163000-front.mp4")).packets, 135);
}

}  // namespace
}  // namespace q58::exporter
