#include "exporter/TsRemux.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "exporter/ExportError.h"
#include "exporter/OutputFile.h"
#include "platform/UniqueFd.h"
#include "route/TsInput.h"
#include "route/TsTelemetryReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace q58::exporter {
namespace {

constexpr AVRational TICKS = {1, 90000};
constexpr int IO_BUFFER_SIZE = 1 << 16;

std::string errorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

std::int64_t timestampOf(const AVPacket& packet) { return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts; }

// The MP4 muxer over the output's descriptor, at a position of its own: the file is never
// opened again by its name.
class Mp4Output {
 public:
  Mp4Output(platform::UniqueFd fd, std::string shownAs) : fd_(std::move(fd)), shownAs_(std::move(shownAs)) {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    if (const int result = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr); result < 0)
      fail("no mp4 muxer", result);
    if (!fd_.valid()) fail("no file to write", 0);
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(IO_BUFFER_SIZE));
    if (buffer != nullptr) io_ = avio_alloc_context(buffer, IO_BUFFER_SIZE, 1, this, nullptr, &writePacket, &seek);
    if (io_ == nullptr) {
      av_free(buffer);
      fail("out of memory", AVERROR(ENOMEM));
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A rear camera's key frame may come before the front one's: the earliest time is 0.
    format_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_ZERO;
  }
  ~Mp4Output() {
    avformat_free_context(format_);
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }
  Mp4Output(const Mp4Output&) = delete;
  Mp4Output& operator=(const Mp4Output&) = delete;

  AVStream* addStream(const AVStream& from) {
    AVStream* stream = avformat_new_stream(format_, nullptr);
    if (stream == nullptr) fail("out of memory", AVERROR(ENOMEM));
    if (const int result = avcodec_parameters_copy(stream->codecpar, from.codecpar); result < 0)
      fail("cannot copy a stream's format", result);
    stream->codecpar->codec_tag = 0;  // the transport stream's tags mean nothing in MP4
    stream->time_base = from.time_base;
    stream->avg_frame_rate = from.avg_frame_rate;
    stream->r_frame_rate = from.r_frame_rate;
    return stream;
  }
  void begin(const std::string& creationTime) {
    if (!creationTime.empty()) av_dict_set(&format_->metadata, "creation_time", creationTime.c_str(), 0);
    if (const int result = avformat_write_header(format_, nullptr); result < 0) fail("cannot begin the file", result);
    begun_ = true;
  }
  bool begun() const { return begun_; }
  // Takes the packet's data; its times are already in the stream's time base.
  void write(AVPacket* packet) {
    if (const int result = av_interleaved_write_frame(format_, packet); result < 0) fail("cannot write", result);
  }
  void finish() {
    if (const int result = av_write_trailer(format_); result < 0) fail("cannot end the file", result);
    avio_flush(io_);
    if (io_->error < 0) fail("cannot write", io_->error);
    if (!fd_.close()) fail("cannot close", AVERROR(errno));
  }
  AVFormatContext* format() { return format_; }
  [[noreturn]] void fail(const std::string& what, int error) const {
    throw ExportError("cannot write " + shownAs_ + ": " + what + (error != 0 ? ": " + errorText(error) : ""));
  }

 private:
  static int writePacket(void* opaque, std::uint8_t* data, int size) {
    Mp4Output& m = *static_cast<Mp4Output*>(opaque);
    for (int done = 0; done < size;) {
      const ssize_t n = ::pwrite(m.fd_.get(), data + done, static_cast<std::size_t>(size - done),
                                 static_cast<off_t>(m.position_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
      done += static_cast<int>(n);
    }
    m.position_ += size;
    m.end_ = std::max(m.end_, m.position_);
    return size;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    Mp4Output& m = *static_cast<Mp4Output*>(opaque);
    if ((whence & AVSEEK_SIZE) != 0) return m.end_;
    std::int64_t to = offset;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: break;
      case SEEK_CUR: to += m.position_; break;
      case SEEK_END: to += m.end_; break;
      default: return AVERROR(EINVAL);
    }
    if (to < 0) return AVERROR(EINVAL);
    m.position_ = to;
    return to;
  }

  platform::UniqueFd fd_;
  std::string shownAs_;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  std::int64_t position_ = 0;
  std::int64_t end_ = 0;
  bool begun_ = false;
};

// One copied stream: where its packets go, and for a video stream the group of pictures
// held back until it is known whether the range begins in it.
struct Copied {
  AVStream* in = nullptr;
  AVStream* out = nullptr;
  bool video = false;
  std::int64_t from = std::numeric_limits<std::int64_t>::min();  // in the stream's time base
  std::int64_t to = std::numeric_limits<std::int64_t>::max();
  std::deque<Packet> held;
  bool started = false;
  bool done = false;
};

}  // namespace

void remuxTs(const std::string& recording, OutputFile& out, std::optional<double> from, std::optional<double> to,
             const std::string& creationTime, const std::function<bool(double)>& progress) {
  AVFormatContext* opened = nullptr;
  if (const platform::Status status = route::openTsInput(recording, opened); !status.ok()) {
    throw ExportError(status.message());
  }
  std::unique_ptr<AVFormatContext, route::TsInputCloser> input(opened);
  if (const int result = avformat_find_stream_info(input.get(), nullptr); result < 0) {
    throw ExportError(recording + ": damaged recording (" + errorText(result) + ")");
  }
  Packet packet(av_packet_alloc());
  if (!packet) throw ExportError("out of memory");
  const std::optional<std::int64_t> start = route::transportStreamStart(input.get(), packet.get());
  if (!start) throw ExportError(recording + ": damaged recording (no timestamps)");

  Mp4Output mp4(out.takeDescriptor(), out.finalPath());
  // The front camera is the first video stream; the others follow it in the file's order.
  std::vector<Copied> copied(input->nb_streams);
  int front = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    const AVMediaType type = stream->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
      stream->discard = AVDISCARD_ALL;
      continue;
    }
    Copied& c = copied[i];
    c.in = stream;
    c.video = type == AVMEDIA_TYPE_VIDEO;
    if (c.video && front < 0) front = static_cast<int>(i);
    const std::int64_t fileStart = av_rescale_q(*start, TICKS, stream->time_base);
    if (from) c.from = fileStart + av_rescale_q(std::llround(*from * 90000.0), TICKS, stream->time_base);
    if (to) c.to = fileStart + av_rescale_q(std::llround(*to * 90000.0), TICKS, stream->time_base);
  }
  if (front < 0) throw ExportError(recording + ": damaged recording (no video)");
  // The front camera's stream goes first, so players take it as the picture to show.
  copied[static_cast<std::size_t>(front)].out = mp4.addStream(*copied[static_cast<std::size_t>(front)].in);
  for (Copied& c : copied) {
    if (c.in != nullptr && c.out == nullptr) c.out = mp4.addStream(*c.in);
  }
  Copied& frontStream = copied[static_cast<std::size_t>(front)];
  // Where the copy's times begin: the front camera's first picture, on the 90 kHz clock.
  std::optional<std::int64_t> cut;
  std::deque<Packet> sound;  // audio read before the front camera's first picture is known

  auto emit = [&](Copied& c, Packet p) {
    if (!mp4.begun()) mp4.begin(creationTime);
    p->stream_index = c.out->index;
    p->pos = -1;
    av_packet_rescale_ts(p.get(), c.in->time_base, c.out->time_base);
    mp4.write(p.get());
  };
  auto ticksOf = [](const Copied& c, const AVPacket& p) { return av_rescale_q(timestampOf(p), c.in->time_base, TICKS); };
  auto frontStarted = [&] {
    cut = ticksOf(frontStream, *frontStream.held.front());
    while (!sound.empty()) {
      Packet s = std::move(sound.front());
      sound.pop_front();
      Copied& a = copied[static_cast<std::size_t>(s->stream_index)];
      if (ticksOf(a, *s) >= *cut) emit(a, std::move(s));
    }
  };
  // Sound before the earliest picture the range can still begin with is never copied.
  auto dropSoundBefore = [&](std::int64_t ticks) {
    while (!sound.empty() && ticksOf(copied[static_cast<std::size_t>(sound.front()->stream_index)], *sound.front()) < ticks)
      sound.pop_front();
  };

  const std::int64_t size = std::max<std::int64_t>(1, avio_size(input->pb));
  std::int64_t count = 0;
  for (;;) {
    const int result = av_read_frame(input.get(), packet.get());
    if (result == AVERROR_EOF) break;
    if (result < 0) throw ExportError(recording + ": damaged recording (" + errorText(result) + ")");
    Packet p(av_packet_clone(packet.get()));
    av_packet_unref(packet.get());
    if (!p) throw ExportError("out of memory");
    if (progress && ++count % 64 == 0 &&
        !progress(std::clamp(static_cast<double>(avio_tell(input->pb)) / static_cast<double>(size), 0.0, 1.0))) {
      throw ExportError("export cancelled", true);
    }
    const auto index = static_cast<std::size_t>(p->stream_index);
    if (index >= copied.size() || copied[index].in == nullptr) continue;
    Copied& c = copied[index];
    const std::int64_t ts = timestampOf(*p);
    if (ts == AV_NOPTS_VALUE || c.done) continue;
    if (ts >= c.to) {
      c.done = true;
      if (std::all_of(copied.begin(), copied.end(), [](const Copied& k) { return k.in == nullptr || !k.video || k.done; }))
        break;
      continue;
    }
    if (!c.video) {
      if (!cut) {
        sound.push_back(std::move(p));
      } else if (ticksOf(c, *p) >= *cut) {
        emit(c, std::move(p));
      }
      continue;
    }
    const bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    if (!c.started) {
      // Pictures up to from wait in the group of their key frame; the first one after
      // from shows whether the range begins in that group or at a key frame of its own.
      if (ts <= c.from) {
        if (key) c.held.clear();
        if (key || !c.held.empty()) c.held.push_back(std::move(p));
        if (&c == &frontStream)
          dropSoundBefore(c.held.empty() ? ticksOf(c, *p) : ticksOf(c, *c.held.front()));
        continue;
      }
      if (c.held.empty() && !key) continue;  // no picture before the first key frame can be shown
      c.held.push_back(std::move(p));
      c.started = true;
      if (&c == &frontStream) frontStarted();
    }
    if (!cut) {  // another camera's pictures wait for the front one's start
      if (p) c.held.push_back(std::move(p));
      continue;
    }
    for (Copied& k : copied) {
      if (!k.video || !k.started) continue;
      while (!k.held.empty()) {
        Packet h = std::move(k.held.front());
        k.held.pop_front();
        emit(k, std::move(h));
      }
    }
    if (p) emit(c, std::move(p));
  }
  // A range that begins in the last group of pictures before its end (or the file's end)
  // is still held.
  for (Copied& c : copied) {
    if (!c.video || c.held.empty()) continue;
    if (!c.started) {
      c.started = true;
      if (&c == &frontStream) frontStarted();
    }
  }
  if (!cut) {
    throw ExportError(from ? recording + ": no pictures in the clip's range"
                           : recording + ": damaged recording (no key frame of the front camera)");
  }
  for (Copied& c : copied) {
    while (c.video && !c.held.empty()) {
      emit(c, std::move(c.held.front()));
      c.held.pop_front();
    }
  }
  mp4.finish();
}

}  // namespace q58::exporter
