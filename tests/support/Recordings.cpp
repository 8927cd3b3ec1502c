/*
 * Makes small recordings for tests and turns their H.264 frames back into RGB pictures whose
 * painted frame numbers can be read. Options lead to a recording held in a process-wide cache, and
 * from there either to a chunk file on disk or to the decoder. The decoder hands each picture to a
 * callback, which can pass it through the RGB conversion to the number reader. Only the cache is
 * shared state, guarded by its own mutex; each decode builds and frees its own context.
 */
#include "Recordings.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "H264Encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace q58::testsupport {
namespace {

// Every option, so that recordings differing in any one are told apart.
auto keyOf(const fixtures::SdRecordingOptions& o) {
  return std::make_tuple(o.mainWidth, o.mainHeight, o.subWidth, o.subHeight, o.frameRate, o.gop, o.frameCount,
                         o.firstFrameNumber, o.crf, o.firstSerialIndex, o.year, o.month, o.day, o.hour, o.minute,
                         o.second, o.latitude, o.longitude, o.speedKmh, o.courseDeg, o.audio, o.cameraLike,
                         o.noFixFromMs, o.noFixToMs, o.driveStartMs, o.fixIntervalMs, o.roadNoiseG, o.swayG, o.swaySeconds, o.fixWrittenOnce);
}

}  // namespace

// Playing time is frames / fps: 294 frames at 30 fps last 9.8 s.
fixtures::SdRecordingOptions smallOptions(int frames, int gop, int fps) {
  fixtures::SdRecordingOptions o;
  o.mainWidth = 176;
  o.mainHeight = 144;
  o.subWidth = 160;
  o.subHeight = 120;
  o.frameCount = frames;
  o.gop = gop;
  o.frameRate = fps;
  return o;
}

const fixtures::SdRecording& cachedRecording(const fixtures::SdRecordingOptions& options) {
  static std::mutex mutex;
  static std::map<decltype(keyOf(options)), std::unique_ptr<fixtures::SdRecording>> made;
  // Held while the recording is made, so two threads asking for the same options encode it once;
  // callers with other options wait too.
  std::lock_guard lock(mutex);
  auto& slot = made[keyOf(options)];
  // If making it throws, the slot stays null and the next call tries again. Entries are never
  // erased, so returned references stay good until the program's statics are destroyed.
  if (!slot) slot = std::make_unique<fixtures::SdRecording>(fixtures::makeSdRecording(options));
  return *slot;
}

void writeChunkFile(const std::string& path, const fixtures::SdRecording& recording) {
  const auto units = fixtures::dataUnits(recording);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Only the first data unit is written; at() throws when there is none.
  out.write(reinterpret_cast<const char*>(units.at(0).data()), static_cast<std::streamsize>(units[0].size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void decodeH264(const std::vector<fixtures::EncodedFrame>& frames, const std::function<void(const AVFrame&)>& picture) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  // Must be set before avcodec_open2, which sets up the threads.
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) throw std::runtime_error("no H.264 decoder");
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  // One packet may yield no picture or several. The frame is unreferenced after each callback, so
  // picture() must copy what it keeps.
  auto receive = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      picture(*frame);
      av_frame_unref(frame.get());
    }
  };
  for (const fixtures::EncodedFrame& f : frames) {
    av_new_packet(packet.get(), static_cast<int>(f.bytes.size()));
    std::copy(f.bytes.begin(), f.bytes.end(), packet->data);
    avcodec_send_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
    receive();
  }
  // A null packet starts draining, which releases pictures held back for reordering.
  avcodec_send_packet(context.get(), nullptr);
  receive();
}

platform::Image rgbOf(const AVFrame& frame) {
  platform::Image image;
  image.width = frame.width;
  image.height = frame.height;
  // Rows have no padding: 176x144 gives 528 bytes a row, 76,032 in all.
  image.bytesPerRow = frame.width * 3;
  image.rgb.resize(static_cast<std::size_t>(image.bytesPerRow) * static_cast<std::size_t>(image.height));
  SwsContext* sws = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
                                   frame.height, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  std::uint8_t* planes[4] = {image.rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {image.bytesPerRow, 0, 0, 0};
  sws_scale(sws, frame.data, frame.linesize, 0, frame.height, planes, strides);
  sws_freeContext(sws);
  return image;
}

int frameNumberOf(const platform::Image& image) {
  return fixtures::readTestPictureNumber(image.rgb.data(), image.bytesPerRow, image.width, image.height);
}

}  // namespace q58::testsupport
