/*
 * Opens a transport stream recording and turns the moment asked for into one decoded RGB picture
 * per video stream, for two streams at most. tsPicturesAt finds the file's start once on the 90
 * kHz clock and rescales start and target to each stream's time base. A short-lived StreamPicture
 * then seeks to a key frame, opens a fresh decoder and decodes forward until a later picture
 * proves which one was showing. The streams share one AVFormatContext, with its read position and
 * discard flags, so they are handled one after the other and each sets both anew.
 */
#include "exporter/TsPictures.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <memory>
#include <vector>

#include "exporter/ExportError.h"
#include "route/TsInput.h"
#include "route/TsTelemetryReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace q58::exporter {
namespace {

constexpr AVRational TICKS = {1, 90000};
// A seek that lands after the wanted time starts this far earlier, then twice as far.
constexpr std::int64_t FIRST_STEP_BACK = 2 * 90000;

// FFmpeg's free functions take the pointer's address and null it; here that is the deleter's own
// copy, which unique_ptr does not look at again.
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Falls back to the decoding time when the packet has no presentation time. The result can still
// be AV_NOPTS_VALUE, so it must be checked before it is compared.
std::int64_t timestampOf(const AVPacket& p) { return p.pts != AV_NOPTS_VALUE ? p.pts : p.dts; }

// Converts to packed RGB at the same size, with no padding between rows: a picture 1920 wide takes
// 5760 bytes a row. Without a converter the result is an empty image, which at() catches by its
// width.
platform::Image toImage(const AVFrame* frame) {
  platform::Image image;
  image.width = frame->width;
  image.height = frame->height;
  image.bytesPerRow = frame->width * 3;
  image.rgb.resize(static_cast<std::size_t>(image.bytesPerRow) * static_cast<std::size_t>(image.height));
  SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                                   frame->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) return {};
  std::uint8_t* planes[4] = {image.rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {image.bytesPerRow, 0, 0, 0};
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(sws);
  return image;
}

// One video stream of an open file.
class StreamPicture {
 public:
  // Borrows both format and path, which must outlive this object.
  StreamPicture(AVFormatContext* format, int index, const std::string& path)
      : format_(format), stream_(format->streams[index]), index_(index), path_(path), packet_(av_packet_alloc()),
        frame_(av_frame_alloc()) {
    if (!packet_ || !frame_) throw ExportError("out of memory");
  }

  // The picture shown at target (the stream's time base, `seconds` after fileStart).
  platform::Image at(std::int64_t target, std::int64_t fileStart, double seconds) {
    // Set again on each call, because a StreamPicture used earlier on the same format left only
    // its own stream switched on.
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      format_->streams[i]->discard = static_cast<int>(i) == index_ ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    seekToKeyFrame(target, fileStart);
    openDecoder();
    std::optional<platform::Image> shown;
    std::int64_t lastShown = AV_NOPTS_VALUE;
    bool done = false;
    // Pictures come in the order they are shown: the one at the target is the last before
    // a later one, or the first when the stream begins after the target.
    auto receive = [&] {
      // One packet may give no picture or several, so the decoder is emptied after each send.
      while (!done && avcodec_receive_frame(decoder_.get(), frame_.get()) == 0) {
        const std::int64_t t = frame_->best_effort_timestamp;
        // With a target of 100 and pictures at 90, 97 and 104, the one at 104 ends the search and
        // 97 stays in shown. The first picture is taken whatever its time, and one without a
        // timestamp counts as not later.
        if (shown && t != AV_NOPTS_VALUE && t > target) {
          done = true;
        } else {
          shown = toImage(frame_.get());
          lastShown = t;
        }
        av_frame_unref(frame_.get());
      }
    };
    bool first = true;
    while (!done) {
      if (!first) {
        const int read = av_read_frame(format_, packet_.get());
        if (read == AVERROR_EOF) break;
        if (read < 0) throw ExportError(path_ + ": damaged recording (" + errorText(read) + ")");
      }
      first = false;  // the key frame found by the seek is already in packet_
      if (packet_->stream_index == index_) {
        avcodec_send_packet(decoder_.get(), packet_.get());
        receive();
      }
      av_packet_unref(packet_.get());
    }
    if (!done) {
      // A null packet makes the decoder give out the pictures it still holds back for reordering;
      // without it the stream's last ones would be missing. A later picture may still turn up here
      // and set done.
      avcodec_send_packet(decoder_.get(), nullptr);
      receive();
    }
    if (!shown || shown->width <= 0) {
      throw ExportError(path_ + ": damaged recording (the picture at the still's time does not decode)");
    }
    // A picture lasts one frame; a target after the last one's end is beyond the recording.
    if (!done && lastShown != AV_NOPTS_VALUE && target >= lastShown + frameDuration()) {
      // At 25 pictures a second, a last one 9.5 s after fileStart gives a length of 9.54 s,
      // reported as 9.
      const double length = static_cast<double>(lastShown + frameDuration() - fileStart) * av_q2d(stream_->time_base);
      throw ExportError("no picture at " + std::to_string(seconds) + " s: the recording is " +
                        std::to_string(static_cast<long long>(length)) + " s long");
    }
    return std::move(*shown);
  }

 private:
  // Leaves packet_ holding the stream's key frame at or before target (or its first key
  // frame, when the stream begins later).
  void seekToKeyFrame(std::int64_t target, std::int64_t fileStart) {
    std::int64_t back = 0;
    for (;;) {
      // Once the step back reaches the file's start, the search goes to byte 0 instead of a
      // timestamp. That try is the last: it returns the first key frame or throws.
      bool fromStart = target - back <= fileStart;
      int result = fromStart ? av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BYTE)
                             : av_seek_frame(format_, index_, target - back, AVSEEK_FLAG_BACKWARD);
      if (result < 0 && !fromStart) {
        fromStart = true;
        result = av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BYTE);
      }
      if (result < 0) throw ExportError("cannot read " + path_ + ": " + errorText(result));
      for (;;) {
        const int read = av_read_frame(format_, packet_.get());
        // Nothing usable between the landing point and the end of reading only means looking
        // further back, unless the search began at byte 0.
        if (read < 0) {
          if (fromStart) throw ExportError(path_ + ": damaged recording (no key frame of the video)");
          break;
        }
        if (packet_->stream_index == index_ && (packet_->flags & AV_PKT_FLAG_KEY) != 0) {
          const std::int64_t t = timestampOf(*packet_);
          // Returns with the packet still referenced, since at() decodes it first. The key frame
          // need not be the nearest one before the target: decoding simply runs on through later
          // ones.
          if (fromStart || (t != AV_NOPTS_VALUE && t <= target)) return;
          av_packet_unref(packet_.get());
          break;  // landed after the target: look further back
        }
        av_packet_unref(packet_.get());
      }
      // In a 1/90000 time base the tries are target, then 180000, 360000 and 720000 ticks before
      // it; doubling reaches the file's start in few seeks.
      back = back == 0 ? av_rescale_q(FIRST_STEP_BACK, TICKS, stream_->time_base) : back * 2;
    }
  }

  void openDecoder() {
    const AVCodecParameters* par = stream_->codecpar;
    // The file's word on its picture size sizes the decoder's pictures: bounded.
    if (par->width > route::MAX_TS_PICTURE_SIDE || par->height > route::MAX_TS_PICTURE_SIDE) {
      throw ExportError(path_ + ": damaged recording (pictures of " + std::to_string(par->width) + "x" +
                        std::to_string(par->height) + ", more than " + std::to_string(route::MAX_TS_PICTURE_SIDE) +
                        " a side)");
    }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) throw ExportError(path_ + ": no decoder for its video");
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), par) < 0) {
      throw ExportError(path_ + ": cannot decode its video");
    }
    // A size that changes inside the stream is bounded the same way.
    decoder_->max_pixels = static_cast<std::int64_t>(route::MAX_TS_PICTURE_SIDE) * route::MAX_TS_PICTURE_SIDE;
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) throw ExportError(path_ + ": cannot decode its video");
  }

  // One picture's length in the stream's time base: 25 a second in 1/90000 gives 3600. It is at
  // least 1, so a target exactly at the last picture's time still counts as inside the recording.
  std::int64_t frameDuration() const {
    AVRational rate = stream_->avg_frame_rate.num > 0 ? stream_->avg_frame_rate : stream_->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = {30, 1};
    return std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), stream_->time_base));
  }

  AVFormatContext* format_;
  AVStream* stream_;
  int index_;
  const std::string& path_;
  // Carries the key frame from seekToKeyFrame to at().
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVCodecContext, CodecFree> decoder_;
};

}  // namespace

TsPictures tsPicturesAt(const std::string& path, double seconds) {
  // Written as a negation so that NaN is refused too.
  if (!(seconds >= 0)) throw ExportError("the still's time must be 0 or more seconds");
  AVFormatContext* opened = nullptr;
  if (const platform::Status status = route::openTsInput(path, opened); !status.ok()) {
    throw ExportError(status.message());
  }
  // Owns the input from here on, so the throws below close it.
  std::unique_ptr<AVFormatContext, route::TsInputCloser> format(opened);
  int result = avformat_find_stream_info(format.get(), nullptr);
  if (result < 0) throw ExportError(path + ": damaged recording (" + errorText(result) + ")");

  std::vector<int> video;  // front, then rear
  for (unsigned i = 0; i < format->nb_streams && video.size() < 2; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video.push_back(static_cast<int>(i));
  }
  if (video.empty()) throw ExportError(path + ": damaged recording (no video)");

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  // Reading for the start may move the file position; each StreamPicture seeks before it decodes.
  const std::optional<std::int64_t> start = route::transportStreamStart(format.get(), packet.get());
  if (!start) throw ExportError(path + ": damaged recording (no timestamps)");

  TsPictures pictures;
  for (std::size_t k = 0; k < video.size(); ++k) {
    const AVRational base = format->streams[video[k]]->time_base;
    const std::int64_t fileStart = av_rescale_q(*start, TICKS, base);
    // With a start of 126000 ticks and 2.5 seconds, the target in a 1/90000 base is 126000 +
    // 225000 = 351000. Both streams count from the same start, so their pictures belong to the
    // same moment.
    const std::int64_t target = fileStart + av_rescale_q(std::llround(seconds * 90000.0), TICKS, base);
    // The temporary frees its decoder before the next stream's is opened. A failure in the second
    // stream throws as well, and the front picture is then not returned.
    platform::Image picture = StreamPicture(format.get(), video[k], path).at(target, fileStart, seconds);
    if (k == 0) {
      pictures.front = std::move(picture);
    } else {
      pictures.rear = std::move(picture);
    }
  }
  return pictures;
}

}  // namespace q58::exporter
