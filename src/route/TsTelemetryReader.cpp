#include "route/TsTelemetryReader.h"

#include "platform/TimeValue.h"
#include "route/TsInput.h"

#include <limits>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace q58::route {
namespace {

constexpr std::int64_t TICKS_PER_SECOND = 90000;
constexpr AVRational TICKS = {1, 90000};
constexpr int GYRO_BYTES = 6;
// A seek this close ahead of the last record reads on instead of searching.
constexpr std::int64_t READ_AHEAD = 10 * TICKS_PER_SECOND;
// The start-time scan stops once every stream has shown a timestamp, or once the stream
// time read passes the earliest one by this much: streams are interleaved closely, so a
// stream not seen by then starts later.
constexpr std::int64_t START_SCAN_SPAN = 2 * TICKS_PER_SECOND;
constexpr int START_SCAN_PACKETS = 2000;

std::int64_t timestampOf(const AVPacket& packet) { return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts; }

}  // namespace

void TsTelemetryReader::FormatCloser::operator()(AVFormatContext* context) const { closeTsInput(context); }

TsTelemetryReader::TsTelemetryReader() : packet_(av_packet_alloc()) {}

TsTelemetryReader::~TsTelemetryReader() { av_packet_free(&packet_); }

platform::Status TsTelemetryReader::open(const std::string& path) {
  if (!packet_) return platform::Status::failure("out of memory");
  AVDictionary* options = nullptr;
  // A private-data stream is held back while libavformat guesses its codec; one packet is
  // enough to give up guessing, or the first record would wait for thousands of others.
  av_dict_set(&options, "max_probe_packets", "1", 0);
  AVFormatContext* context = nullptr;
  platform::Status opened = openTsInput(path, context, &options);
  av_dict_free(&options);
  if (!opened.ok()) return opened;
  format_.reset(context);

  // The streams come from the PMT, which the demuxer has read while opening.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVCodecParameters* codec = format_->streams[i]->codecpar;
    if (codec->codec_type == AVMEDIA_TYPE_DATA && codec->codec_id == AV_CODEC_ID_BIN_DATA) {
      telemetryStream_ = static_cast<int>(i);
      break;
    }
  }
  if (!hasTelemetry()) return {};
  format_->streams[telemetryStream_]->time_base = TICKS;  // the demuxer's own clock

  if (!findStartTime()) return platform::Status::failure("cannot read the start time");
  for (unsigned i = 0; i < format_->nb_streams; ++i)
    if (static_cast<int>(i) != telemetryStream_) format_->streams[i]->discard = AVDISCARD_ALL;
  return {};
}

std::optional<std::int64_t> transportStreamStart(AVFormatContext* format, AVPacket* packet) {
  std::vector<bool> seen(format->nb_streams, false);
  size_t left = seen.size();
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < START_SCAN_PACKETS && left > 0; ++i) {
    if (av_read_frame(format, packet) < 0) break;
    auto index = static_cast<size_t>(packet->stream_index);
    std::int64_t ts = timestampOf(*packet);
    bool pastSpan = false;
    if (index < seen.size() && ts != AV_NOPTS_VALUE) {
      std::int64_t ticks = av_rescale_q(ts, format->streams[index]->time_base, TICKS);
      earliest = std::min(earliest, ticks);
      pastSpan = ticks - earliest > START_SCAN_SPAN;
      if (!seen[index]) {
        seen[index] = true;
        --left;
      }
    }
    av_packet_unref(packet);
    if (pastSpan) break;
  }
  if (av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) < 0 || earliest == std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return earliest;
}

// The file's start: the earliest first timestamp of its streams, as players count it.
bool TsTelemetryReader::findStartTime() {
  if (const auto start = transportStreamStart(format_.get(), packet_)) {
    startPts_ = *start;
    return true;
  }
  return av_seek_frame(format_.get(), -1, 0, AVSEEK_FLAG_BYTE) >= 0;  // no timestamps: the start stays 0
}

std::optional<TsRecord> TsTelemetryReader::record(const AVPacket& packet) const {
  if (packet.size < GYRO_BYTES) return std::nullopt;
  const std::uint8_t* data = packet.data;
  auto gyro = [&](int at) {
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]));
    return value / 200.0;
  };
  TsRecord out;
  out.ticks = timestampOf(packet) - startPts_;
  out.gyro = {gyro(0), gyro(2), gyro(4)};
  const char* sentence = reinterpret_cast<const char*>(data + GYRO_BYTES);
  size_t length = static_cast<size_t>(packet.size - GYRO_BYTES);
  for (size_t i = 0; i < length && sentence[i] != '\0'; ++i) out.sentence += sentence[i];
  return out;
}

// The first well-formed record whose timestamp is at least pts.
std::optional<TsRecord> TsTelemetryReader::readUntil(std::int64_t pts) {
  if (!hasTelemetry() || atEnd_) return std::nullopt;
  for (;;) {
    int result = av_read_frame(format_.get(), packet_);
    if (result < 0) {
      atEnd_ = true;
      return std::nullopt;
    }
    std::optional<TsRecord> found;
    std::int64_t ts = timestampOf(*packet_);
    if (packet_->stream_index == telemetryStream_ && ts != AV_NOPTS_VALUE && ts >= pts) {
      found = record(*packet_);
      lastPts_ = ts;
    }
    av_packet_unref(packet_);
    if (found) return found;
  }
}

std::optional<TsRecord> TsTelemetryReader::next() { return readUntil(std::numeric_limits<std::int64_t>::min()); }

std::optional<TsRecord> TsTelemetryReader::seek(double seconds) {
  if (!hasTelemetry()) return std::nullopt;
  // Clamped first: NaN is the start, and no time gives a tick count out of range.
  std::int64_t target =
      startPts_ + static_cast<std::int64_t>(std::llround(platform::clampSeconds(seconds) * TICKS_PER_SECOND));
  bool nearAhead = !atEnd_ && lastPts_ >= 0 && target > lastPts_ && target - lastPts_ <= READ_AHEAD;
  if (!nearAhead) {
    atEnd_ = false;
    if (av_seek_frame(format_.get(), telemetryStream_, target, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(format_.get(), -1, 0, AVSEEK_FLAG_BYTE) < 0)
      return std::nullopt;
  }
  return readUntil(target);
}

}  // namespace q58::route
