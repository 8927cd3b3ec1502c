#include "exporter/Mp4Writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "exporter/DescriptorIo.h"
#include "exporter/ExportError.h"
#include "platform/UniqueFd.h"
#include "player/ZeroPairs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace q58::exporter {
namespace {

std::string errorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The avcC record (the decoder configuration an MP4 file carries) of byte-stream parameter
// sets, as libavformat's muxer makes it: the header of a file whose index comes first
// holds it, and here that header goes to memory. Empty when the muxer refuses the sets.
std::vector<std::uint8_t> decoderConfiguration(const std::vector<std::uint8_t>& sets, int width, int height) {
  std::vector<std::uint8_t> record;
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr) < 0 || format == nullptr) return record;
  AVStream* stream = avformat_new_stream(format, nullptr);
  std::uint8_t* header = nullptr;
  int size = 0;
  if (stream != nullptr && avio_open_dyn_buf(&format->pb) == 0) {
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = width;
    par->height = height;
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata != nullptr) {
      std::copy(sets.begin(), sets.end(), par->extradata);
      par->extradata_size = static_cast<int>(sets.size());
      stream->time_base = AVRational{1, 30};
      AVDictionary* options = nullptr;
      av_dict_set(&options, "movflags", "+empty_moov+frag_keyframe", 0);
      if (avformat_write_header(format, &options) >= 0) avio_flush(format->pb);
      av_dict_free(&options);
    }
    size = avio_close_dyn_buf(format->pb, &header);
    format->pb = nullptr;
  }
  // The record is the body of the header's one "avcC" box: its size, its type, the record.
  for (int i = 4; i + 4 <= size; ++i) {
    if (std::memcmp(header + i, "avcC", 4) != 0) continue;
    const std::uint32_t box = bigEndian32(header + i - 4);
    if (box >= 8 && static_cast<std::int64_t>(i) - 4 + box <= size) {
      record.assign(header + i + 4, header + i - 4 + box);
    }
    break;
  }
  av_free(header);
  avformat_free_context(format);
  return record;
}

// Where the next start code (00 00 01) at or after `from` begins, one byte earlier when a
// zero byte comes just before it; `size` when there is none. The same cut as libavformat's
// byte-stream reader makes, with the search sixteen bytes at a time.
std::size_t nextStartCode(const std::uint8_t* data, std::size_t from, std::size_t size) {
  for (std::size_t p = from; p + 3 < size;) {
    p = player::nextZeroPair(data, p, size - 1);
    if (p + 3 >= size) break;
    if (data[p + 2] == 1) return p > from && data[p - 1] == 0 ? p - 1 : p;
    p += data[p + 2] == 0 ? 1 : 3;
  }
  return size;
}

// The parameter sets (sequence 0x?7 and picture 0x?8 NAL units) at the start of a key
// frame, kept with their start codes: libavformat turns them into the avcC record.
std::vector<std::uint8_t> parameterSets(std::span<const std::uint8_t> frame) {
  const std::uint8_t* data = frame.data();
  const std::size_t size = frame.size();
  std::vector<std::uint8_t> out;
  for (std::size_t begin = nextStartCode(data, 0, size); begin < size;) {
    std::size_t header = begin;
    while (data[header] == 0) ++header;  // to the start code's 01; the NAL header follows
    const int type = data[header + 1] & 0x1f;
    if (type != 7 && type != 8) break;
    const std::size_t end = nextStartCode(data, header + 1, size);
    out.insert(out.end(), data + begin, data + end);
    begin = end;
  }
  return out;
}

}  // namespace

void appendLengthPrefixed(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) {
  const std::uint8_t* data = frame.data();
  const std::size_t size = frame.size();
  std::size_t start = nextStartCode(data, 0, size);
  for (;;) {
    while (start < size && data[start++] == 0) {
    }
    if (start >= size) break;
    const std::size_t end = nextStartCode(data, start, size);
    const auto length = static_cast<std::uint32_t>(end - start);
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), prefix, prefix + 4);
    out.insert(out.end(), data + start, data + end);
    start = end;
  }
}

namespace {

// Frames waiting for the muxing thread, in bytes: room for the reading to go on while
// the file's first bytes wait for the frame count, and a bound on the memory they take.
constexpr std::size_t QUEUE_LIMIT = 16u << 20;
// Frames go to the muxing thread in batches of about this size.
constexpr std::size_t BATCH_BYTES = 256u << 10;

}  // namespace

// The muxer over the file, called on the muxing thread only.
class Mp4Writer::Muxer {
 public:
  Muxer(platform::UniqueFd file, std::string shownAs) : shownAs_(std::move(shownAs)), file_(std::move(file)) {}
  ~Muxer() {
    if (format_ != nullptr) avformat_free_context(format_);
    av_packet_free(&packet_);
  }
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Opens the file for frames of the format. Returns the bytes kept for the index.
  std::int64_t open(const StreamFormat& stream, const Settings& settings);
  void write(std::span<const std::uint8_t> frame, bool key, std::int64_t number, int frameRate);
  void finish(std::int64_t frames, std::int64_t reserved);

 private:
  [[noreturn]] void fail(const std::string& what, int error) const {
    throw ExportError("cannot write " + shownAs_ + ": " + what + (error != 0 ? ": " + errorText(error) : ""));
  }
  std::string shownAs_;
  DescriptorIo file_;
  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
  AVPacket* packet_ = nullptr;
};

Mp4Writer::StreamFormat Mp4Writer::formatOf(std::span<const std::uint8_t> keyFrame) const {
  // The picture size as the sequence parameter set gives it.
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  StreamFormat format;
  if (parser != nullptr && context != nullptr) {
    std::uint8_t* out = nullptr;
    int outSize = 0;
    std::vector<std::uint8_t> padded(keyFrame.begin(), keyFrame.end());
    padded.resize(keyFrame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    av_parser_parse2(parser, context, &out, &outSize, padded.data(), static_cast<int>(keyFrame.size()), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    format.width = parser->width;
    format.height = parser->height;
  }
  av_parser_close(parser);
  avcodec_free_context(&context);
  if (format.width <= 0 || format.height <= 0) {
    throw ExportError("cannot write " + shownAs_ +
                      ": the first key frame has no readable picture size (damaged recording)");
  }
  format.configuration = decoderConfiguration(parameterSets(keyFrame), format.width, format.height);
  if (format.configuration.empty()) {
    throw ExportError("cannot write " + shownAs_ + ": the first key frame's parameter sets are damaged");
  }
  return format;
}

std::int64_t Mp4Writer::Muxer::open(const StreamFormat& stream, const Settings& settings) {
  // The muxer's notes (its second pass for faststart) are no news to the user.
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  int result = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr);
  if (result < 0 || format_ == nullptr) fail("no mp4 muxer", result);
  packet_ = av_packet_alloc();
  stream_ = avformat_new_stream(format_, nullptr);
  if (packet_ == nullptr || stream_ == nullptr) fail("out of memory", AVERROR(ENOMEM));

  // With the avcC record as its configuration, the muxer takes the frames in the file's
  // own length-prefixed form, as they come.
  AVCodecParameters* par = stream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = stream.width;
  par->height = stream.height;
  const std::vector<std::uint8_t>& record = stream.configuration;
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) fail("out of memory", AVERROR(ENOMEM));
  std::copy(record.begin(), record.end(), par->extradata);
  par->extradata_size = static_cast<int>(record.size());
  stream_->time_base = AVRational{1, settings.frameRate};
  stream_->avg_frame_rate = AVRational{settings.frameRate, 1};
  stream_->r_frame_rate = AVRational{settings.frameRate, 1};
  if (!settings.creationTime.empty()) {
    av_dict_set(&format_->metadata, "creation_time", settings.creationTime.c_str(), 0);
    av_dict_set(&stream_->metadata, "creation_time", settings.creationTime.c_str(), 0);
  }

  // The muxer writes through the descriptor the file was made with: never truncated, it
  // is not flushed to disk when it closes (ext4's rule for files truncated to nothing).
  // The faststart pass reads the file back through the same descriptor.
  if (!file_.attach(format_)) fail("no file to write", AVERROR(ENOMEM));
  format_->flush_packets = 0;  // the buffer goes out when full, not after every frame

  const std::int64_t expected = settings.expectedFrames ? settings.expectedFrames() : 0;
  std::int64_t reserved = 0;
  AVDictionary* options = nullptr;
  if (expected > 0) {
    reserved = indexSpaceFor(expected, record.size());
    av_dict_set_int(&options, "moov_size", reserved, 0);
  } else {
    av_dict_set(&options, "movflags", "+faststart", 0);
  }
  result = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (result < 0) fail("cannot start the file", result);
  return reserved;
}

void Mp4Writer::Muxer::write(std::span<const std::uint8_t> frame, bool key, std::int64_t number, int frameRate) {
  // The packet only points at the frame: the muxer has written it when it returns.
  av_packet_unref(packet_);
  packet_->data = const_cast<std::uint8_t*>(frame.data());
  packet_->size = static_cast<int>(frame.size());
  // Timestamps in frames; the muxer rescales them from the stream's time base.
  const AVRational frames{1, frameRate};
  packet_->pts = av_rescale_q(number, frames, stream_->time_base);
  packet_->dts = packet_->pts;
  packet_->duration = av_rescale_q(1, frames, stream_->time_base);
  packet_->stream_index = stream_->index;
  if (key) packet_->flags |= AV_PKT_FLAG_KEY;
  const int result = av_write_frame(format_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  if (result < 0 || file_.io()->error < 0) fail("writing failed", result < 0 ? result : file_.io()->error);
}

void Mp4Writer::Muxer::finish(std::int64_t frames, std::int64_t reserved) {
  if (reserved > 0 && indexSpaceFor(frames, static_cast<std::size_t>(stream_->codecpar->extradata_size)) > reserved) {
    throw IndexSpaceTooSmall("cannot write " + shownAs_ + ": more pictures than the space kept for the index");
  }
  const int result = av_write_trailer(format_);
  if (result < 0 && reserved > 0 && file_.io()->error >= 0) {
    throw IndexSpaceTooSmall("cannot write " + shownAs_ + ": the index did not fit its space");
  }
  if (result < 0) fail("finishing failed", result);
  if (!file_.close()) fail("writing failed", AVERROR(errno));
}

// The frames handed over and what the muxing thread made of them. Frames travel in
// batches: a lock for every frame would cost more than the frame's copy.
struct Mp4Writer::Queue {
  struct Batch {
    std::vector<std::uint8_t> bytes;  // the frames, one after the other, length-prefixed
    struct Frame {
      std::size_t size;
      bool key;
    };
    std::vector<Frame> frames;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Batch> batches;
  std::vector<Batch> spare;  // written batches' memory, used again
  std::size_t bytes = 0;     // of the batches waiting
  bool finishing = false;    // every frame is in
  bool finished = false;     // the file is complete, or failed
  bool stopping = false;     // the writer goes: drop what waits
  bool callerWaits = false;  // the caller waits for room
  std::exception_ptr error;  // the muxing thread's first failure
  std::thread thread;
  Batch open;  // the batch being filled, the caller's own
};

std::int64_t Mp4Writer::indexSpaceFor(std::int64_t frames, std::size_t parameterSetBytes) {
  // The boxes every file has (the movie and track headers, the edit list, the sample
  // description with the parameter sets, the encoder's name) come to well under 2 KiB.
  // Per frame the tables take at most: its size (4), its time and its decoding offset as
  // runs (8 each), its key frame entry (4), and in the worst case a chunk of its own (12
  // for the sample-to-chunk run, 8 for a 64-bit offset).
  constexpr std::int64_t FIXED = 4096;
  constexpr std::int64_t PER_FRAME = 4 + 8 + 8 + 4 + 12 + 8;
  return FIXED + 2 * static_cast<std::int64_t>(parameterSetBytes) + PER_FRAME * std::max<std::int64_t>(frames, 0);
}

Mp4Writer::Mp4Writer(platform::UniqueFd file, std::string shownAs, Settings settings)
    : file_(std::move(file)),
      shownAs_(std::move(shownAs)),
      settings_(std::move(settings)),
      queue_(std::make_unique<Queue>()) {
  queue_->thread = std::thread([this] { run(); });
}

Mp4Writer::~Mp4Writer() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->changed.notify_all();
  queue_->thread.join();
}

void Mp4Writer::run() {
  Queue& q = *queue_;
  std::int64_t written = 0;
  std::int64_t reserved = 0;
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.changed.wait(lock, [&] { return q.stopping || q.finishing || !q.batches.empty(); });
    if (q.stopping) return;
    const bool last = q.batches.empty();  // finishing, with every frame written
    Queue::Batch batch;
    if (!last) {
      batch = std::move(q.batches.front());
      q.batches.pop_front();
    }
    const bool failed = q.error != nullptr;
    lock.unlock();
    std::exception_ptr error;
    if (!failed) {
      try {
        if (last) {
          muxer_->finish(written, reserved);
        } else {
          if (!muxer_) {
            muxer_ = std::make_unique<Muxer>(std::move(file_), shownAs_);
            reserved = muxer_->open(format_, settings_);
          }
          std::size_t at = 0;
          for (const Queue::Batch::Frame& f : batch.frames) {
            muxer_->write(std::span(batch.bytes).subspan(at, f.size), f.key, written++, settings_.frameRate);
            at += f.size;
          }
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    lock.lock();
    if (error && !q.error) q.error = error;
    if (last) {
      q.finished = true;
      q.changed.notify_all();
      return;
    }
    q.bytes -= batch.bytes.size();
    batch.bytes.clear();
    batch.frames.clear();
    q.spare.push_back(std::move(batch));
    if (q.callerWaits && (q.error || q.bytes <= QUEUE_LIMIT / 2)) q.changed.notify_all();
  }
}

void Mp4Writer::waitOnCaller(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  // In slices, asking between them whether the export is still wanted: the muxing thread
  // may wait for the frame count a long time on a slow card.
  constexpr auto SLICE = std::chrono::milliseconds(100);
  while (!queue_->changed.wait_for(lock, SLICE, done)) {
    if (!settings_.keepWaiting) continue;
    lock.unlock();
    const bool wanted = settings_.keepWaiting();
    lock.lock();
    if (!wanted) throw ExportError("export cancelled", true);
  }
}

void Mp4Writer::submit() {
  Queue& q = *queue_;
  std::unique_lock lock(q.mutex);
  if (!q.error && q.bytes > 0 && q.bytes + q.open.bytes.size() > QUEUE_LIMIT) {
    q.callerWaits = true;
    waitOnCaller(lock, [&] { return q.error || q.bytes <= QUEUE_LIMIT / 2; });
    q.callerWaits = false;
  }
  if (q.error) std::rethrow_exception(q.error);
  q.bytes += q.open.bytes.size();
  q.batches.push_back(std::move(q.open));
  q.open = Queue::Batch{};
  if (!q.spare.empty()) {
    q.open = std::move(q.spare.back());
    q.spare.pop_back();
  }
  q.changed.notify_all();
}

void Mp4Writer::write(std::span<const std::uint8_t> frame, bool key) {
  if (frames_ == 0) {
    if (!key) return;  // nothing can be shown before the first key frame
    format_ = formatOf(frame);
  }
  Queue::Batch& batch = queue_->open;
  const std::size_t before = batch.bytes.size();
  appendLengthPrefixed(frame, batch.bytes);
  batch.frames.push_back({batch.bytes.size() - before, key});
  ++frames_;
  if (batch.bytes.size() >= BATCH_BYTES) submit();
}

void Mp4Writer::finish() {
  if (frames_ == 0)
    throw ExportError("cannot write " + shownAs_ + ": the stream holds no key frame (damaged recording)");
  Queue& q = *queue_;
  if (!q.open.frames.empty()) submit();
  std::unique_lock lock(q.mutex);
  q.finishing = true;
  q.changed.notify_all();
  waitOnCaller(lock, [&] { return q.finished; });
  if (q.error) std::rethrow_exception(q.error);
}

}  // namespace q58::exporter
