// Exports of .TS recordings by stream copy: every picture of the range once, from the key
// frame at or before its start, the sound beside it, the route as GPX, and the file's kind
// told by its content.
#include <gtest/gtest.h>

#include <numeric>

#include "ExporterTestSupport.h"
#include "TsFile.h"
#include "exporter/Exporter.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace q58::exporter::test {
namespace {

// 10 pictures a second, a key frame every second, numbered from 0 in their pixels.
fixtures::TsFileOptions tsOptions() {
  fixtures::TsFileOptions o;
  o.seconds = 6;
  o.width = 320;
  o.height = 176;
  o.fps = 10;
  o.telemetryIntervalMs = 100;  // a fix in every clip
  return o;
}

// The streams of an MP4 file by kind, and the first picture's time.
struct Streams {
  int video = 0, audio = 0, other = 0;
  double firstPicture = -1;
};
Streams streamsOf(const std::string& path) {
  Streams s;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return s;
  avformat_find_stream_info(format, nullptr);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVMediaType type = format->streams[i]->codecpar->codec_type;
    (type == AVMEDIA_TYPE_VIDEO ? s.video : type == AVMEDIA_TYPE_AUDIO ? s.audio : s.other) += 1;
  }
  const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVPacket* packet = av_packet_alloc();
  while (video >= 0 && s.firstPicture < 0 && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == video) s.firstPicture = static_cast<double>(packet->pts) * av_q2d(format->streams[video]->time_base);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return s;
}

struct TsClipCase {
  const char* name;
  const char* fileName;
  std::optional<double> from, to;
  int first, last;  // the picture numbers the MP4 holds, each once
  const char* stamp;
};
void PrintTo(const TsClipCase& c, std::ostream* os) { *os << c.name; }

class TsExport : public testing::TestWithParam<TsClipCase> {};

TEST_P(TsExport, CopiesEveryPictureOfTheRangeOnceFromTheKeyFrameBeforeIt) {
  const TsClipCase& c = GetParam();
  TempDir in("in"), out("out");
  ExportRequest request;
  request.recording = in.file(c.fileName);
  ASSERT_EQ(fixtures::writeTsFile(request.recording, tsOptions()), std::nullopt);
  request.outputFolder = out.path().string();
  request.from = c.from;
  request.to = c.to;
  request.gpx = true;
  const ExportResult result = exportRecording(request);

  const std::string mp4 = std::string(c.stamp) + ".mp4", gpx = std::string(c.stamp) + ".gpx";
  EXPECT_EQ(out.names(), (std::vector<std::string>{gpx, mp4}));
  EXPECT_EQ(result.files, (std::vector<std::string>{out.file(mp4), out.file(gpx)}));
  const DecodedVideo video = decodeFile(out.file(mp4));
  std::vector<int> expected(static_cast<std::size_t>(c.last - c.first + 1));
  std::iota(expected.begin(), expected.end(), c.first);
  EXPECT_EQ(video.numbers, expected);
  EXPECT_EQ(video.packets, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(video.width, 320);
  EXPECT_EQ(video.height, 176);
  EXPECT_EQ(video.format.substr(0, 3), "mov");
  const Streams streams = streamsOf(out.file(mp4));
  EXPECT_EQ(streams.video, 1);
  EXPECT_EQ(streams.audio, 1);
  EXPECT_EQ(streams.other, 0);  // the telemetry went into the GPX
  EXPECT_NEAR(streams.firstPicture, 0.0, 1e-3);
  EXPECT_NE(readWhole(out.file(gpx)).find("<trkpt"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, TsExport,
    testing::Values(TsClipCase{"whole_recording", "drive.TS", {}, {}, 0, 59, "20140501-163000"},
                    TsClipCase{"inside_a_group", "drive.TS", 2.45, 4.0, 20, 39, "20140501-163002"},
                    TsClipCase{"on_a_key_frame", "drive.TS", 3.0, 3.5, 30, 34, "20140501-163003"},
                    TsClipCase{"in_the_last_group", "drive.TS", 5.5, {}, 50, 59, "20140501-163005"},
                    TsClipCase{"end_only", "drive.TS", {}, 1.05, 0, 10, "20140501-163000"},
                    TsClipCase{"end_inside_the_start_group", "drive.TS", 4.2, 4.25, 40, 42, "20140501-163004"},
                    TsClipCase{"named_like_no_recording", "clip.dat", 1.0, 2.0, 10, 19, "20140501-163001"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace q58::exporter::test
