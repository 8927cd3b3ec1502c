// The MP4 writer against libavformat's own handling of the byte stream: the same samples
// and the same decoder configuration, with the index in the space kept for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "ExporterTestSupport.h"
#include "exporter/Mp4Writer.h"
#include "exporter/OutputFile.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace q58::exporter::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
  Bytes bytes;
  bool key = false;
};

// An MP4 file written by libavformat's muxer straight from the byte stream: the parameter
// sets of the first key frame as its configuration, the frames as they are.
void writeReference(const std::string& path, const std::vector<Frame>& frames) {
  AVFormatContext* format = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str()), 0);
  AVStream* stream = avformat_new_stream(format, nullptr);
  const Bytes& first = frames.front().bytes;
  // The sequence and picture parameter sets: everything before the third start code.
  std::size_t setsEnd = 0;
  for (std::size_t i = 4, codes = 1; i + 4 < first.size(); ++i) {
    if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 0 && first[i + 3] == 1 && ++codes == 3) {
      setsEnd = i;
      break;
    }
  }
  ASSERT_GT(setsEnd, 0u);
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = 176;
  par->height = 144;
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(setsEnd + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(setsEnd), par->extradata);
  par->extradata_size = static_cast<int>(setsEnd);
  stream->time_base = AVRational{1, 30};
  ASSERT_GE(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(format, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_GE(av_new_packet(packet, static_cast<int>(frames[i].bytes.size())), 0);
    std::copy(frames[i].bytes.begin(), frames[i].bytes.end(), packet->data);
    packet->pts = packet->dts = static_cast<std::int64_t>(i);
    packet->duration = 1;
    if (frames[i].key) packet->flags |= AV_PKT_FLAG_KEY;
    ASSERT_GE(av_write_frame(format, packet), 0);
    av_packet_unref(packet);
  }
  ASSERT_GE(av_write_trailer(format), 0);
  av_packet_free(&packet);
  avio_closep(&format->pb);
  avformat_free_context(format);
}

std::uint32_t bigEndian32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 8 | static_cast<std::uint8_t>(s[at + 3]);
}

// The file's top-level boxes by type, in order, with their bodies.
std::vector<std::pair<std::string, std::string>> topLevelBoxes(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> boxes;
  for (std::size_t at = 0; at + 8 <= file.size();) {
    const std::uint32_t size = bigEndian32(file, at);
    if (size < 8 || at + size > file.size()) break;
    boxes.emplace_back(file.substr(at + 4, 4), file.substr(at + 8, size - 8));
    at += size;
  }
  return boxes;
}

// The body of the first box of the type inside the index (avcC, stsz, stss).
std::string indexBox(const std::string& file, const std::string& type) {
  for (const auto& [name, body] : topLevelBoxes(file)) {
    if (name != "moov") continue;
    const std::size_t at = body.find(type);
    if (at == std::string::npos || at < 4) return {};
    return body.substr(at + 4, bigEndian32(body, at - 4) - 8);
  }
  return {};
}

std::string boxBody(const std::string& file, const std::string& type) {
  for (const auto& [name, body] : topLevelBoxes(file)) {
    if (name == type) return body;
  }
  return {};
}

std::vector<std::string> boxTypes(const std::string& file) {
  std::vector<std::string> types;
  for (const auto& box : topLevelBoxes(file)) types.push_back(box.first);
  return types;
}

std::vector<Frame> cameraFrames(bool cameraLike) {
  fixtures::SdRecordingOptions o = smallOptions(40, 15);
  o.cameraLike = cameraLike;
  std::vector<Frame> frames;
  for (const fixtures::EncodedFrame& f : recordingFor(o).main.frames) frames.push_back({f.bytes, f.key});
  return frames;
}

// Access units of shapes an encoder may give, after a real key frame: short start codes,
// a start code behind an extra zero byte, bytes before the first start code, an escaped
// 00 00 03 inside a NAL unit, a start code too close to the end to count as one.
std::vector<Frame> oddFrames(const Frame& key) {
  return {key,
          {{0x00, 0x00, 0x01, 0x41, 0x9a, 0x10, 0x20}, false},
          {{0x00, 0x00, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x11}, false},
          {{0x55, 0x66, 0x00, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x12}, false},
          {{0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x01, 0x80, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x00, 0x00, 0x03, 0x00, 0x13},
           false},
          {{0x00, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x14, 0x00, 0x00, 0x01}, false},
          {{0x00, 0x00, 0x00, 0x01, 0x41, 0x00, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x15}, false}};
}

struct WriterCase {
  const char* name;
  bool cameraLike;
  bool odd;        // the odd access units instead of the recording's own after the key frame
  bool keepSpace;  // expectedFrames told before the first frame
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class Mp4WriterOutput : public testing::TestWithParam<WriterCase> {};

TEST_P(Mp4WriterOutput, HoldsTheSamplesAndConfigurationLibavformatMakesOfTheByteStream) {
  const WriterCase& c = GetParam();
  std::vector<Frame> frames = cameraFrames(c.cameraLike);
  if (c.odd) frames = oddFrames(frames.front());
  TempDir dir("mp4writer");
  writeReference(dir.file("reference.mp4"), frames);
  {
    Mp4Writer::Settings settings;
    if (c.keepSpace) settings.expectedFrames = [n = frames.size()] { return static_cast<std::int64_t>(n); };
    OutputFile file(dir.file("ours.mp4"));
    Mp4Writer writer(file.takeDescriptor(), "ours.mp4", settings);
    for (const Frame& f : frames) writer.write(f.bytes, f.key);
    writer.finish();
    file.commit(false);
  }
  const std::string ours = readWhole(dir.file("ours.mp4"));
  const std::string reference = readWhole(dir.file("reference.mp4"));
  EXPECT_EQ(boxBody(ours, "mdat"), boxBody(reference, "mdat"));
  for (const char* box : {"avcC", "stsz", "stss"}) {
    SCOPED_TRACE(box);
    EXPECT_FALSE(indexBox(ours, box).empty());
    EXPECT_EQ(indexBox(ours, box), indexBox(reference, box));
  }
  // The index comes first: in the space kept for it, what it leaves over is free space.
  const std::vector<std::string> expected = c.keepSpace
                                                ? std::vector<std::string>{"ftyp", "moov", "free", "free", "mdat"}
                                                : std::vector<std::string>{"ftyp", "moov", "free", "mdat"};
  EXPECT_EQ(boxTypes(ours), expected);
  if (!c.odd) {
    EXPECT_EQ(decodeFile(dir.file("ours.mp4")).packets, static_cast<std::int64_t>(frames.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Mp4WriterOutput,
                         testing::Values(WriterCase{"easy_space_kept", false, false, true},
                                         WriterCase{"camera_like_space_kept", true, false, true},
                                         WriterCase{"camera_like_index_moved_afterwards", true, false, false},
                                         WriterCase{"odd_access_units", false, true, true}),
                         [](const testing::TestParamInfo<WriterCase>& param) { return std::string(param.param.name); });

// More frames than the space kept holds: the file is refused before its index is written
// over its first pictures, so that the export can write it again.
TEST(Mp4WriterSpace, TooSmallForTheFramesIsRefusedAtTheEnd) {
  const std::vector<Frame> frames = cameraFrames(false);
  TempDir dir("mp4writer");
  std::vector<Frame> many;
  for (int round = 0; round < 8; ++round) many.insert(many.end(), frames.begin(), frames.end());
  Mp4Writer::Settings settings;
  settings.expectedFrames = [] { return std::int64_t{1}; };
  OutputFile file(dir.file("ours.mp4"));
  Mp4Writer writer(file.takeDescriptor(), "ours.mp4", settings);
  for (const Frame& f : many) writer.write(f.bytes, f.key);
  EXPECT_THROW(writer.finish(), IndexSpaceTooSmall);
}

// The space for an index of n frames holds the index of n key frames, whatever n.
TEST(Mp4WriterSpace, HoldsTheIndexOfAsManyKeyFramesAsExpected) {
  const Frame key = cameraFrames(false).front();
  for (const int n : {1, 2, 31, 900}) {
    SCOPED_TRACE(n);
    TempDir dir("mp4writer");
    {
      Mp4Writer::Settings settings;
      settings.expectedFrames = [n] { return std::int64_t{n}; };
      OutputFile file(dir.file("keys.mp4"));
      Mp4Writer writer(file.takeDescriptor(), "keys.mp4", settings);
      for (int i = 0; i < n; ++i) writer.write(key.bytes, true);
      writer.finish();
      file.commit(false);
    }
    const std::string file = readWhole(dir.file("keys.mp4"));
    EXPECT_EQ(boxTypes(file), (std::vector<std::string>{"ftyp", "moov", "free", "free", "mdat"}));
    EXPECT_EQ(decodeFile(dir.file("keys.mp4")).packets, n);
  }
}

// While the file waits for its frame count (a slow card), the caller's wait for room is
// cut into slices that ask whether the export is still wanted: a cancel is heard.
TEST(Mp4WriterWait, AsksWhetherStillWantedWhileTheFrameCountIsAwaited) {
  std::promise<void> counted;
  const std::shared_future<void> ready = counted.get_future().share();
  Mp4Writer::Settings settings;
  settings.expectedFrames = [ready] {
    ready.wait();
    return std::int64_t{64};
  };
  int asked = 0;
  settings.keepWaiting = [&asked] { return ++asked < 3; };
  // A key frame with a megabyte of filler: the queue is full after a few of them.
  Frame big = cameraFrames(false).front();
  const Bytes filler = {0x00, 0x00, 0x00, 0x01, 0x0c};
  big.bytes.insert(big.bytes.end(), filler.begin(), filler.end());
  big.bytes.resize(big.bytes.size() + (1u << 20), 0xff);
  TempDir dir("mp4writer");
  OutputFile file(dir.file("waits.mp4"));
  Mp4Writer writer(file.takeDescriptor(), "waits.mp4", settings);
  bool cancelled = false;
  try {
    for (int i = 0; i < 64; ++i) writer.write(big.bytes, true);
  } catch (const ExportError& e) {
    cancelled = e.cancelled();
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(asked, 3);
  counted.set_value();  // the muxing thread, still waiting, can end with the writer
}

}  // namespace
}  // namespace q58::exporter::test
