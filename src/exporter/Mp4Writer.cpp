/*
 * Wraps H.264 frames in an MP4 file without re-encoding them. The first key frame passed to write
 * triggers open, which reads the picture size and parameter sets from it and writes the header;
 * frames before it are dropped. Each later frame becomes one packet, timed by a running frame
 * count. finish must come last, since it writes the index and closes the file. Failures are thrown
 * as ExportError naming shownAs_ rather than the path being written.
 */
#include "exporter/Mp4Writer.h"

#include <vector>

#include "exporter/ExportError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace q58::exporter {
namespace {

// The parameter sets (sequence 0x67 / 0x?7 and picture 0x?8 NAL units) at the start of a
// key frame, kept with their start codes: libavformat turns them into the avcC record.
std::vector<std::uint8_t> parameterSets(std::span<const std::uint8_t> frame) {
  std::vector<std::size_t> starts;  // positions of 00 00 01 start codes' first zero
  // Stopping three bytes short of the end ensures that a byte follows each start code found, which
  // the type check below reads.
  for (std::size_t i = 0; i + 3 < frame.size(); ++i) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
      // A zero ahead of 00 00 01 belongs to a four-byte start code. For 00 00 00 01 67 the match
      // is at index 1 and the recorded start is 0, so no stray zero ends up on the preceding unit.
      starts.push_back(i > 0 && frame[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k];
    std::size_t header = begin;
    while (frame[header] == 0) ++header;
    // header rests on the 01 byte, so the next byte holds the type in its low five bits: 0x67 &
    // 0x1f is 7. Copying ends at the first unit of another type.
    const int type = frame[header + 1] & 0x1f;
    if (type != 7 && type != 8) break;
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : frame.size();
    out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(begin),
               frame.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

std::string errorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

}  // namespace

struct Mp4Writer::Impl {
  // Also covers an export abandoned midway: a file still open is closed without a trailer. After
  // finish, pb is already null and is not closed twice. The stream belongs to format and is freed
  // with it.
  ~Impl() {
    if (format != nullptr) {
      if (format->pb != nullptr) avio_closep(&format->pb);
      avformat_free_context(format);
    }
    av_packet_free(&packet);
  }
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  bool headerWritten = false;
};

Mp4Writer::Mp4Writer(std::string path, std::string shownAs, Settings settings)
    : path_(std::move(path)), shownAs_(std::move(shownAs)), settings_(std::move(settings)) {}

Mp4Writer::~Mp4Writer() = default;

// Zero until a key frame has opened the file.
int Mp4Writer::width() const { return impl_ ? impl_->stream->codecpar->width : 0; }
int Mp4Writer::height() const { return impl_ ? impl_->stream->codecpar->height : 0; }

void Mp4Writer::fail(const std::string& what, int error) {
  throw ExportError("cannot write " + shownAs_ + ": " + what + (error != 0 ? ": " + errorText(error) : ""));
}

void Mp4Writer::open(std::span<const std::uint8_t> keyFrame) {
  // The muxer's notes (its second pass for faststart) are no news to the user.
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  impl_ = std::make_unique<Impl>();
  Impl& m = *impl_;
  int result = avformat_alloc_output_context2(&m.format, nullptr, "mp4", path_.c_str());
  if (result < 0 || m.format == nullptr) fail("no mp4 muxer", result);
  m.packet = av_packet_alloc();
  m.stream = avformat_new_stream(m.format, nullptr);
  if (m.packet == nullptr || m.stream == nullptr) fail("out of memory", AVERROR(ENOMEM));

  // The picture size as the sequence parameter set gives it.
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  int width = 0, height = 0;
  if (parser != nullptr && context != nullptr) {
    std::uint8_t* out = nullptr;
    int outSize = 0;
    std::vector<std::uint8_t> padded(keyFrame.begin(), keyFrame.end());
    // FFmpeg's parsers may read past the end of their input, so the copy gets zeroed padding,
    // while the size passed on stays that of the frame.
    padded.resize(keyFrame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // Tells the parser that the buffer is one whole frame, so it need not wait for the next one to
    // find the end.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    av_parser_parse2(parser, context, &out, &outSize, padded.data(), static_cast<int>(keyFrame.size()),
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    width = parser->width;
    height = parser->height;
  }
  av_parser_close(parser);
  avcodec_free_context(&context);
  if (width <= 0 || height <= 0) {
    throw ExportError("cannot write " + shownAs_ + ": the first key frame has no readable picture size (damaged recording)");
  }

  const std::vector<std::uint8_t> sets = parameterSets(keyFrame);
  AVCodecParameters* par = m.stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  // Must come from FFmpeg's allocator, because the stream's parameters own this buffer and release
  // it with av_free.
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) fail("out of memory", AVERROR(ENOMEM));
  std::copy(sets.begin(), sets.end(), par->extradata);
  par->extradata_size = static_cast<int>(sets.size());
  // Only a request: the muxer may choose a finer time base while writing the header, so write
  // reads it back from the stream.
  m.stream->time_base = AVRational{1, settings_.frameRate};
  m.stream->avg_frame_rate = AVRational{settings_.frameRate, 1};
  m.stream->r_frame_rate = AVRational{settings_.frameRate, 1};
  if (!settings_.creationTime.empty()) {
    av_dict_set(&m.format->metadata, "creation_time", settings_.creationTime.c_str(), 0);
    av_dict_set(&m.stream->metadata, "creation_time", settings_.creationTime.c_str(), 0);
  }

  result = avio_open(&m.format->pb, path_.c_str(), AVIO_FLAG_WRITE);
  if (result < 0) fail("cannot create the file", result);
  AVDictionary* options = nullptr;
  // Moves the index ahead of the picture data when the trailer is written, so playback can start
  // before the whole file has been loaded.
  av_dict_set(&options, "movflags", "+faststart", 0);
  result = avformat_write_header(m.format, &options);
  av_dict_free(&options);
  if (result < 0) fail("cannot start the file", result);
  m.headerWritten = true;
}

void Mp4Writer::write(std::span<const std::uint8_t> frame, bool key) {
  if (!impl_) {
    if (!key) return;  // nothing can be shown before the first key frame
    open(frame);
  }
  Impl& m = *impl_;
  int result = av_new_packet(m.packet, static_cast<int>(frame.size()));
  if (result < 0) fail("out of memory", result);
  std::copy(frame.begin(), frame.end(), m.packet->data);
  // Timestamps in frames; the muxer rescales them from the stream's time base.
  const AVRational frames{1, settings_.frameRate};
  // At 30 frames a second and a stream time base of 1/15360, frame 2 gets timestamp 1024.
  m.packet->pts = av_rescale_q(frames_, frames, m.stream->time_base);
  // Equal decoding and display times require frames to arrive in display order, with none
  // reordered.
  m.packet->dts = m.packet->pts;
  m.packet->duration = av_rescale_q(1, frames, m.stream->time_base);
  m.packet->stream_index = m.stream->index;
  if (key) m.packet->flags |= AV_PKT_FLAG_KEY;
  result = av_write_frame(m.format, m.packet);
  // av_write_frame leaves the packet with the caller, so its data is released here, before the
  // error check can throw, and the packet can be reused.
  av_packet_unref(m.packet);
  // Output is buffered, so a disk error may show only in pb->error while the call itself succeeds.
  if (result < 0 || m.format->pb->error < 0) fail("writing failed", result < 0 ? result : m.format->pb->error);
  // Counted only after a successful write; dropped leading frames leave no gap, and the first
  // picture is at time 0.
  ++frames_;
}

void Mp4Writer::finish() {
  if (!impl_) throw ExportError("cannot write " + shownAs_ + ": the stream holds no key frame (damaged recording)");
  Impl& m = *impl_;
  int result = av_write_trailer(m.format);
  if (result < 0) fail("finishing failed", result);
  // Pushes out what is still buffered so that a late failure, such as a full disk, is reported
  // before the file counts as complete.
  avio_flush(m.format->pb);
  if (m.format->pb->error < 0) fail("writing failed", m.format->pb->error);
  result = avio_closep(&m.format->pb);
  if (result < 0) fail("closing failed", result);
}

}  // namespace q58::exporter
