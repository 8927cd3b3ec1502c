#include "exporter/EvidenceVideo.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "exporter/EvidenceDrawing.h"
#include "exporter/DescriptorIo.h"
#include "exporter/Fix.h"
#include "exporter/HeldGroup.h"
#include "exporter/Overview.h"
#include "exporter/OutputFile.h"
#include "exporter/RecordingFile.h"
#include "exporter/StreamSplitter.h"
#include "platform/Log.h"
#include "platform/ZoneTime.h"
#include "player/Continuity.h"
#include "player/PageFormat.h"
#include "player/UnitCut.h"
#include "route/Route.h"
#include "route/TsInput.h"
#include "route/TsTelemetryReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace q58::exporter {
namespace {

namespace fs = std::filesystem;
using player::PageKind;

std::string errorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

using Picture = std::shared_ptr<AVFrame>;
Picture newPicture() {
  return Picture(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
}

// A bounded queue between two threads. close() ends it for both sides: push() then
// refuses, pop() gives what is left and then none.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  bool push(T item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

// One recording of the request, with what is known before its pictures are read.
struct Member {
  std::unique_ptr<RecordingFile> file;
  int frameRate = 30;
  player::PictureSize front{1280, 720};
  std::optional<player::PictureSize> rear;
  route::Route route;
  std::optional<double> recordedAt;  // by the card's mark table, when known
  double clockBase = 0;  // UTC of the first picture
  // A .TS recording: its first video stream is the front camera, a second the rear, and
  // its pictures are numbered by their times from the file's start (as its route counts).
  std::unique_ptr<AVFormatContext, route::TsInputCloser> ts;
  int tsFront = -1, tsRear = -1;
  std::int64_t tsStart = 0;  // the file's start on the 90 kHz clock
};

// Opens a .TS member: its video streams, their sizes and the front's frame rate.
void openTs(Member& m) {
  AVFormatContext* opened = nullptr;
  if (const platform::Status status = route::openTsInput(m.file->path(), opened); !status.ok()) {
    throw ExportError(status.message());
  }
  m.ts.reset(opened);
  if (const int result = avformat_find_stream_info(opened, nullptr); result < 0) {
    throw ExportError(m.file->path() + ": damaged recording (" + errorText(result) + ")");
  }
  for (unsigned i = 0; i < opened->nb_streams; ++i) {
    const AVCodecParameters* codec = opened->streams[i]->codecpar;
    if (codec->codec_type != AVMEDIA_TYPE_VIDEO || codec->codec_id != AV_CODEC_ID_H264) continue;
    const player::PictureSize size{codec->width, codec->height};
    // The file's word on its picture sizes sizes every picture of the export.
    if (size.width > route::MAX_TS_PICTURE_SIDE || size.height > route::MAX_TS_PICTURE_SIDE) {
      throw ExportError(m.file->path() + ": damaged recording (pictures of " + std::to_string(size.width) + "x" +
                        std::to_string(size.height) + ", more than " + std::to_string(route::MAX_TS_PICTURE_SIDE) +
                        " a side)");
    }
    if (m.tsFront < 0) {
      m.tsFront = static_cast<int>(i);
      m.front = size;
      const AVRational rate = av_guess_frame_rate(opened, opened->streams[i], nullptr);
      if (rate.num > 0 && rate.den > 0) m.frameRate = std::max(1, static_cast<int>(std::lround(av_q2d(rate))));
    } else if (m.tsRear < 0) {
      m.tsRear = static_cast<int>(i);
      m.rear = size;
    }
  }
  if (m.tsFront < 0 || m.front.width <= 0 || m.front.height <= 0) {
    throw ExportError(m.file->path() + ": damaged recording (no H.264 video)");
  }
  AVPacket* packet = av_packet_alloc();
  const std::optional<std::int64_t> start = route::transportStreamStart(opened, packet);
  av_packet_free(&packet);
  if (!start) throw ExportError(m.file->path() + ": damaged recording (no timestamps)");
  m.tsStart = *start;
}

// The first pages' frame rate and picture sizes.
void readSizes(Member& m) {
  if (m.file->kind() == RecordingKind::Ts) return openTs(m);
  bool haveMain = false;
  m.file->forEachPage([&](const std::uint8_t* page) {
    const PageKind kind = player::classifyPage(page);
    const auto size = player::pictureSizeForCode(player::resolutionCodeOf(page));
    if (kind == PageKind::Main && !haveMain) {
      haveMain = true;
      if (player::frameRateOf(page) > 0) m.frameRate = player::frameRateOf(page);
      if (size) m.front = *size;
    }
    if (kind == PageKind::Sub && !m.rear && size) m.rear = size;
    return !(haveMain && m.rear);
  });
  if (!haveMain) throw ExportError(m.file->path() + ": damaged recording (no pages of the front camera)");
}

// The UTC of a .TS recording's first picture: the median over the route's timed points of
// the fix's time less the picture time the route gives it. Each point alone may be off by
// a picture or so (a page's sentence and the frames beginning in it need not be of one
// moment), and a fix with a wrong date stays out. Without any timed fix, the file's time.
double clockBaseOf(const route::Route& route, std::int64_t fileTime) {
  std::vector<double> bases;
  for (const auto& line : route.lines) {
    for (const route::RoutePoint& p : line) {
      if (std::isfinite(p.utc)) bases.push_back(p.utc - p.seconds);
    }
  }
  if (bases.empty()) return static_cast<double>(fileTime);
  std::nth_element(bases.begin(), bases.begin() + static_cast<std::ptrdiff_t>(bases.size() / 2), bases.end());
  return bases[bases.size() / 2];
}

// The fix a picture at `seconds` shows: the route's last point at or before it, while the
// route goes on from there. The point that ends a line (the camera lost its fix after it)
// holds for one and a half of the line's intervals between points, 1.5 s at most. Asked
// with times that only grow.
class FixCursor {
 public:
  explicit FixCursor(const route::Route* route) : route_(route) {}
  std::optional<BarFix> at(double seconds) {
    const auto& lines = route_->lines;
    while (line_ < lines.size()) {
      const auto& points = lines[line_];
      const std::size_t next = point_ + 1;
      if (next < points.size() && points[next].seconds <= seconds + 1e-6) {
        point_ = next;
      } else if (next >= points.size() && line_ + 1 < lines.size() && lines[line_ + 1].front().seconds <= seconds + 1e-6) {
        ++line_;
        point_ = 0;
      } else {
        break;
      }
    }
    if (line_ >= lines.size()) return std::nullopt;
    const auto& points = lines[line_];
    const route::RoutePoint& p = points[point_];
    const double interval =
        points.size() > 1 ? (points.back().seconds - points.front().seconds) / static_cast<double>(points.size() - 1) : 1.0;
    const double hold = std::clamp(1.5 * interval, 0.05, 1.5);
    // Before the first point: its sentence was written with the pictures a little earlier.
    if (p.seconds > seconds + 1e-6 && p.seconds - seconds > hold) return std::nullopt;
    if (point_ + 1 == points.size() && seconds - p.seconds > hold) return std::nullopt;
    return BarFix{p.latitude, p.longitude, p.speedKmh, p.course};
  }

 private:
  const route::Route* route_;
  std::size_t line_ = 0, point_ = 0;
};

// Chooses one stream's frames for a range of frame numbers: from the key frame at or
// before first up to the frame before end. Frames before first wait, a group at a time,
// until it is known whether the range starts in their group.
class KeyRange {
 public:
  KeyRange(std::int64_t first, std::int64_t end) : first_(first), end_(end) {}
  // The frames to decode now, with their numbers.
  template <class Take>
  void offer(std::int64_t index, std::span<const std::uint8_t> frame, bool key, Take&& take) {
    if (index >= end_) return;
    if (index < first_) {
      held_.hold(index, frame, key);
      return;
    }
    held_.release(key, [&](std::int64_t i, std::span<const std::uint8_t> bytes, bool) { take(i, bytes); });
    take(index, frame);
  }

 private:
  std::int64_t first_, end_;
  HeldGroup held_;
};

// A libavcodec H.264 decoder for one stream; pictures carry their frame number in pts.
class Decoder {
 public:
  // threads: libavcodec's frame threads; 0 lets it choose by the machine's cores.
  explicit Decoder(int threads) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    if (!codec || !context_ || !packet_) throw ExportError("no H.264 decoder");
    context_->thread_count = threads;
    // A stream's own parameter sets size the decoder's pictures: bounded as a .TS's are.
    context_->max_pixels = static_cast<std::int64_t>(route::MAX_TS_PICTURE_SIDE) * route::MAX_TS_PICTURE_SIDE;
    if (avcodec_open2(context_, codec, nullptr) < 0) throw ExportError("cannot open the H.264 decoder");
  }
  ~Decoder() {
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  template <class Out>
  void decode(std::span<const std::uint8_t> frame, std::int64_t index, Out&& out) {
    packet_->data = const_cast<std::uint8_t*>(frame.data());
    packet_->size = static_cast<int>(frame.size());
    packet_->pts = index;
    // A damaged frame is dropped by the decoder; the next key frame sets it right.
    if (avcodec_send_packet(context_, packet_) >= 0) receive(out);
    av_packet_unref(packet_);
  }
  template <class Out>
  void drain(Out&& out) {
    avcodec_send_packet(context_, nullptr);
    receive(out);
    avcodec_flush_buffers(context_);
  }

 private:
  template <class Out>
  void receive(Out& out) {
    for (;;) {
      Picture picture = newPicture();
      if (avcodec_receive_frame(context_, picture.get()) < 0) return;
      out(std::move(picture));
    }
  }
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// A front picture with the rear picture of the same moment (none when the rear camera
// has none yet).
struct Pair {
  Picture front, rear;
  std::size_t member = 0;  // the recording whose route gives the fix
  std::int64_t frame = 0;  // the front picture's number in it
  // The clock: the picture's number from the first recording of the run read as one page
  // stream with this one, whose start it counts from. One recording over several files
  // shows one clock, never restarted at a file's edge.
  std::size_t clockMember = 0;
  std::int64_t clockFrame = 0;
};

struct Composed {
  Picture picture;
  EvidenceFrame info;
};

// What the three threads share.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> bytesRead{0};
  std::mutex mutex;
  std::exception_ptr failure;  // guarded by mutex: the first failure of a worker
  void fail(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    if (!failure) failure = e;
    stop = true;
  }
};

// Reads the members' pages in order, decodes both cameras and pairs each front picture
// with the rear picture shown with it. A member that goes on in the next one's pages
// (continues[m]) is read as one page stream with it: one splitter, range and decoder per
// camera across the files' edge, so that the frame there is decoded once and whole. Each
// member's pages end at a unit's cut. Runs on the reading thread.
void readAndDecode(std::vector<Member>& members, const std::vector<bool>& continues, std::int64_t first,
                   std::int64_t end, Shared& shared, Channel<Pair>& out) {
  std::int64_t base = 0;  // number of the run's first frame over all members
  std::int64_t readBefore = 0;
  for (std::size_t m = 0; m < members.size() && base < end && !shared.stop;) {
    // The run of members read as one page stream: m to last.
    std::size_t last = m;
    while (last + 1 < members.size() && continues[last]) ++last;
    Member& member = members[m];
    KeyRange mainRange(first - base, end - base), subRange(first - base, end - base);
    // The front camera's pictures are the most work of the reading thread; the rear
    // camera's are a third of their size.
    Decoder mainDecoder(0), subDecoder(1);
    std::deque<Picture> fronts, rears;
    std::int64_t mainCount = 0, subCount = 0, newestRear = -1;
    bool subOver = !member.rear;
    // The number (within the run) of each member's first frame: the frame whose marker
    // lies in a member's last pages belongs to it, though its end is read in the next.
    std::vector<std::int64_t> starts{0};
    auto placeOf = [&](std::int64_t number) {
      const auto j = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), number) - starts.begin()) - 1;
      return std::pair<std::size_t, std::int64_t>{m + j, number - starts[j]};
    };

    // Hands on the front pictures whose rear picture is known: the newest rear picture
    // not after it. A rear stream that lags far behind is not waited for.
    auto pairUp = [&](bool all) {
      while (!fronts.empty()) {
        const std::int64_t number = fronts.front()->pts;
        if (!(all || subOver || newestRear >= number || fronts.size() > 45)) break;
        while (rears.size() > 1 && rears[1]->pts <= number) rears.pop_front();
        Picture rear = !rears.empty() && rears.front()->pts <= number ? rears.front() : nullptr;
        const auto [owner, frame] = placeOf(number);
        if (!out.push(Pair{fronts.front(), rear, owner, frame, m, number})) {
          shared.stop = true;
          return;
        }
        fronts.pop_front();
      }
    };
    auto takeFront = [&](Picture p) { fronts.push_back(std::move(p)); };
    auto takeRear = [&](Picture p) {
      newestRear = std::max<std::int64_t>(newestRear, p->pts);
      rears.push_back(std::move(p));
    };
    StreamSplitter mainSplitter([&](std::span<const std::uint8_t> frame, bool key) {
      mainRange.offer(mainCount++, frame, key,
                      [&](std::int64_t i, std::span<const std::uint8_t> f) { mainDecoder.decode(f, i, takeFront); });
      pairUp(false);
      return mainCount < end - base && !shared.stop;
    });
    StreamSplitter subSplitter([&](std::span<const std::uint8_t> frame, bool key) {
      subRange.offer(subCount++, frame, key,
                     [&](std::int64_t i, std::span<const std::uint8_t> f) { subDecoder.decode(f, i, takeRear); });
      if (subCount >= end - base) subOver = true;
      return !subOver && !shared.stop;
    });
    bool mainOver = false;
    if (member.ts) {
      // The packets in file order; a picture's number is its time from the file's start
      // in frames, so that the bar's time and fix match the route's.
      AVFormatContext* format = member.ts.get();
      AVPacket* packet = av_packet_alloc();
      if (packet == nullptr) throw ExportError("out of memory for a packet");
      const double rate = member.frameRate;
      while (!mainOver && !shared.stop && av_read_frame(format, packet) >= 0) {
        const int stream = packet->stream_index;
        if ((stream == member.tsFront || stream == member.tsRear) && packet->pts != AV_NOPTS_VALUE) {
          const AVRational timeBase = format->streams[stream]->time_base;
          const std::int64_t start = av_rescale_q(member.tsStart, AVRational{1, 90000}, timeBase);
          const std::int64_t number =
              std::llround(static_cast<double>(packet->pts - start) * av_q2d(timeBase) * rate);
          const std::span<const std::uint8_t> frame(packet->data, static_cast<std::size_t>(packet->size));
          const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
          if (number >= 0 && stream == member.tsFront) {
            mainCount = std::max(mainCount, number + 1);
            mainRange.offer(number, frame, key,
                            [&](std::int64_t i, std::span<const std::uint8_t> f) { mainDecoder.decode(f, i, takeFront); });
            pairUp(false);
            mainOver = number >= end - base;
          } else if (number >= 0 && !subOver) {
            subCount = std::max(subCount, number + 1);
            subRange.offer(number, frame, key,
                           [&](std::int64_t i, std::span<const std::uint8_t> f) { subDecoder.decode(f, i, takeRear); });
            if (number >= end - base) subOver = true;
          }
        }
        if (format->pb) shared.bytesRead = readBefore + std::max<std::int64_t>(avio_tell(format->pb), 0);
        av_packet_unref(packet);
      }
      av_packet_free(&packet);
      if (shared.stop) return;
      mainDecoder.drain(takeFront);
      subDecoder.drain(takeRear);
      subOver = true;
      pairUp(true);
      readBefore += member.file->pagesEnd() - member.file->firstPage();
      base += mainCount;
      m = last + 1;
      continue;
    }
    for (std::size_t k = m; k <= last && !mainOver && !shared.stop; ++k) {
      const RecordingFile& file = *members[k].file;
      if (k > m) starts.push_back(mainCount + (mainSplitter.frameOpen() ? 1 : 0));
      // A unit cut short ends where the older recording behind the cut begins.
      player::UnitCutFinder cut(file.firstPage());
      std::int64_t offset = file.firstPage() - static_cast<std::int64_t>(player::PAGE_SIZE);
      file.forEachPage(
          [&](const std::uint8_t* page) {
            offset += static_cast<std::int64_t>(player::PAGE_SIZE);
            switch (player::classifyPage(page)) {
              case PageKind::Main:
                if (!cut.visit(offset, page)) return false;
                if (!mainOver) mainOver = !mainSplitter.append(page, player::PAGE_DATA_SIZE);
                break;
              case PageKind::Sub:
                if (!subOver) subOver = !subSplitter.append(page, player::PAGE_DATA_SIZE);
                break;
              case PageKind::Skipped:
                break;
            }
            return !mainOver && !shared.stop;
          },
          [&](std::int64_t bytes) {
            shared.bytesRead = readBefore + bytes;
            return !shared.stop.load();
          });
      readBefore += file.pagesEnd() - file.firstPage();
    }
    if (shared.stop) return;
    if (!mainOver) mainSplitter.finish();
    if (!subOver) subSplitter.finish();
    mainDecoder.drain(takeFront);
    subDecoder.drain(takeRear);
    subOver = true;
    pairUp(true);
    if (mainSplitter.droppedFrames() + subSplitter.droppedFrames() > 0) {
      log::system("evidence export: {} damaged frames of {} dropped",
                  mainSplitter.droppedFrames() + subSplitter.droppedFrames(), member.file->path());
    }
    base += mainCount;
    m = last + 1;
  }
}

// Scales (or copies, at the same size) a picture into a place of the output picture.
class Placer {
 public:
  ~Placer() { sws_freeContext(scaler_); }
  void place(const AVFrame& from, AVFrame& to, const Rect& r) {
    std::uint8_t* planes[3] = {to.data[0] + static_cast<std::ptrdiff_t>(r.y) * to.linesize[0] + r.x,
                               to.data[1] + static_cast<std::ptrdiff_t>(r.y / 2) * to.linesize[1] + r.x / 2,
                               to.data[2] + static_cast<std::ptrdiff_t>(r.y / 2) * to.linesize[2] + r.x / 2};
    const bool planar420 = from.format == AV_PIX_FMT_YUV420P || from.format == AV_PIX_FMT_YUVJ420P;
    if (planar420 && from.width == r.width && from.height == r.height) {
      for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? r.height : r.height / 2;
        const int bytes = plane == 0 ? r.width : r.width / 2;
        for (int y = 0; y < rows; ++y) {
          std::copy_n(from.data[plane] + static_cast<std::ptrdiff_t>(y) * from.linesize[plane], bytes,
                      planes[plane] + static_cast<std::ptrdiff_t>(y) * to.linesize[plane]);
        }
      }
      return;
    }
    scaler_ = sws_getCachedContext(scaler_, from.width, from.height, static_cast<AVPixelFormat>(from.format), r.width,
                                   r.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) throw ExportError("cannot scale a picture");
    sws_scale(scaler_, from.data, from.linesize, 0, from.height, planes, to.linesize);
  }

 private:
  SwsContext* scaler_ = nullptr;
};

void fill(AVFrame& to, const Rect& r, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  for (int row = 0; row < r.height; ++row)
    std::fill_n(to.data[0] + static_cast<std::ptrdiff_t>(r.y + row) * to.linesize[0] + r.x, r.width, y);
  for (int row = 0; row < r.height / 2; ++row) {
    std::fill_n(to.data[1] + static_cast<std::ptrdiff_t>(r.y / 2 + row) * to.linesize[1] + r.x / 2, r.width / 2, u);
    std::fill_n(to.data[2] + static_cast<std::ptrdiff_t>(r.y / 2 + row) * to.linesize[2] + r.x / 2, r.width / 2, v);
  }
}

void copyTile(const YuvTile& tile, AVFrame& to, const Rect& r) {
  for (int row = 0; row < tile.height; ++row)
    std::copy_n(tile.y.data() + static_cast<std::ptrdiff_t>(row) * tile.width, tile.width,
                to.data[0] + static_cast<std::ptrdiff_t>(r.y + row) * to.linesize[0] + r.x);
  const int half = tile.width / 2;
  for (int row = 0; row < tile.height / 2; ++row) {
    std::copy_n(tile.u.data() + static_cast<std::ptrdiff_t>(row) * half, half,
                to.data[1] + static_cast<std::ptrdiff_t>(r.y / 2 + row) * to.linesize[1] + r.x / 2);
    std::copy_n(tile.v.data() + static_cast<std::ptrdiff_t>(row) * half, half,
                to.data[2] + static_cast<std::ptrdiff_t>(r.y / 2 + row) * to.linesize[2] + r.x / 2);
  }
}

// Lays out each pair with its bar (and map) into an output picture. Runs on the composing
// thread.
void compose(const std::vector<Member>& members, const EvidenceLayout& layout, const EvidenceOptions& options,
             Channel<Pair>& in, Channel<Composed>& out, Shared& shared) {
  Placer front, rear;
  std::optional<MapPainter> map;
  if (!layout.map.empty()) {
    std::vector<std::vector<std::pair<double, double>>> lines;
    for (const Member& m : members) {
      for (const auto& line : m.route.lines) {
        lines.emplace_back();
        for (const auto& p : line) lines.back().emplace_back(p.latitude, p.longitude);
      }
    }
    map.emplace(std::move(lines), layout.map.width);
  }
  std::size_t cursorMember = std::numeric_limits<std::size_t>::max();
  std::optional<FixCursor> cursor;
  std::string shownText;
  YuvTile bar, mapTile;
  // The car's place the map shows: none painted yet, or none when there was no fix.
  enum class MapShows { Nothing, NoFix, Place } mapShows = MapShows::Nothing;
  double shownLatitude = 0, shownLongitude = 0;
  std::int64_t zoneSecond = std::numeric_limits<std::int64_t>::min();
  platform::ZoneAt zone;
  std::int64_t index = 0;

  while (std::optional<Pair> pair = in.pop()) {
    if (shared.stop) break;
    const Member& member = members[pair->member];
    Picture picture = newPicture();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = layout.width;
    picture->height = layout.height;
    if (av_frame_get_buffer(picture.get(), 0) < 0) throw ExportError("out of memory for a picture");
    if (!layout.front.empty()) front.place(*pair->front, *picture, layout.front);
    if (!layout.rear.empty()) {
      if (pair->rear) rear.place(*pair->rear, *picture, layout.rear);
      else fill(*picture, layout.rear, 16, 128, 128);
    }

    if (pair->member != cursorMember) {
      cursorMember = pair->member;
      cursor.emplace(&member.route);
    }
    const double seconds = static_cast<double>(pair->frame) / member.frameRate;
    const Member& clock = members[pair->clockMember];
    const double utc = clock.clockBase + static_cast<double>(pair->clockFrame) / clock.frameRate;
    if (const auto second = static_cast<std::int64_t>(std::floor(utc)); second != zoneSecond) {
      zoneSecond = second;
      zone = platform::zoneAt(options.zone, utc, options.localZone);
    }
    const std::optional<BarFix> fix = cursor->at(seconds);
    std::string text = barText(utc, zone, fix, options.unit, options.position);
    if (text != shownText) {
      bar = paintBar(text, layout.bar.width, layout.bar.height);
      shownText = text;
    }
    copyTile(bar, *picture, layout.bar);
    if (map) {
      const bool same = fix ? mapShows == MapShows::Place && shownLatitude == fix->latitude &&
                                  shownLongitude == fix->longitude
                            : mapShows == MapShows::NoFix;
      if (!same) {
        std::optional<std::pair<double, double>> car;
        if (fix) car = std::pair{fix->latitude, fix->longitude};
        mapTile = map->paint(car);
        mapShows = fix ? MapShows::Place : MapShows::NoFix;
        if (fix) {
          shownLatitude = fix->latitude;
          shownLongitude = fix->longitude;
        }
      }
      copyTile(mapTile, *picture, layout.map);
    }
    picture->pts = index;
    EvidenceFrame info{index, pair->member, pair->frame, utc, std::move(text)};
    ++index;
    if (!out.push(Composed{std::move(picture), std::move(info)})) break;
  }
}

// The H.264 encoder and the MP4 file it writes into.
class Encoder {
 public:
  explicit Encoder(std::string shownAs) : shownAs_(std::move(shownAs)) {}
  // Separate from the constructor so that the destructor frees what a failed open made.
  // file: the new, empty file the video goes into (OutputFile::takeDescriptor); the name
  // is never opened.
  void open(platform::UniqueFd file, const EvidenceLayout& layout, int frameRate, const EvidenceOptions& options,
            const std::string& creationTime, const std::string& location) {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw ExportError("no libx264 encoder in this libavcodec");
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    if (!context_ || !packet_) throw ExportError("out of memory for the encoder");
    context_->width = layout.width;
    context_->height = layout.height;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = AVRational{1, frameRate};
    context_->framerate = AVRational{frameRate, 1};
    context_->gop_size = -1;  // x264's own key frame interval, as its other defaults
    // libavcodec's default of one thread would hold x264 to one core; 0 lets it use all.
    context_->thread_count = 0;
    int result = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr);
    if (result < 0 || !format_) fail("cannot make the MP4 file", result);
    // Written through the file's descriptor, faststart's read-back included.
    file_ = std::make_unique<DescriptorIo>(std::move(file));
    if (!file_->attach(format_)) fail("no file to write", AVERROR(ENOMEM));
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (av_opt_set(context_->priv_data, "preset", options.preset.c_str(), 0) < 0)
      throw ExportError("unknown x264 preset " + options.preset);
    av_opt_set_double(context_->priv_data, "crf", options.crf, 0);
    result = avcodec_open2(context_, codec, nullptr);
    if (result < 0) throw ExportError("cannot start the H.264 encoder (preset " + options.preset + "): " + errorText(result));

    stream_ = avformat_new_stream(format_, nullptr);
    if (!stream_) fail("cannot add the video stream", 0);
    avcodec_parameters_from_context(stream_->codecpar, context_);
    stream_->time_base = context_->time_base;
    av_dict_set(&format_->metadata, "creation_time", creationTime.c_str(), 0);
    av_dict_set(&stream_->metadata, "creation_time", creationTime.c_str(), 0);
    if (!location.empty()) av_dict_set(&format_->metadata, "location", location.c_str(), 0);
    AVDictionary* muxing = nullptr;
    av_dict_set(&muxing, "movflags", "+faststart", 0);
    result = avformat_write_header(format_, &muxing);
    av_dict_free(&muxing);
    if (result < 0) fail("cannot write the header", result);
  }
  ~Encoder() {
    if (format_) avformat_free_context(format_);  // the I/O is file_'s
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void encode(const AVFrame* picture) {
    int result = avcodec_send_frame(context_, picture);
    if (result < 0) fail("cannot encode a picture", result);
    for (;;) {
      result = avcodec_receive_packet(context_, packet_);
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      if (result < 0) fail("cannot encode a picture", result);
      // Every picture lasts one frame interval. Without a duration the MP4's edit list
      // ends where the last picture begins, and players leave that picture out.
      if (packet_->duration <= 0) packet_->duration = 1;
      av_packet_rescale_ts(packet_, context_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      result = av_interleaved_write_frame(format_, packet_);
      if (result < 0) fail("cannot write", result);
    }
  }
  void finish() {
    encode(nullptr);
    int result = av_write_trailer(format_);
    if (result < 0) fail("cannot write the index", result);
    if (!file_->close()) fail("cannot write", AVERROR(errno));
  }

 private:
  [[noreturn]] void fail(const std::string& what, int error) {
    throw ExportError("cannot write " + shownAs_ + ": " + what + (error != 0 ? ": " + errorText(error) : ""));
  }
  std::string shownAs_;
  std::unique_ptr<DescriptorIo> file_;  // outlives format_
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
};

// Stops the workers and waits for them, however the encoding thread leaves.
struct Workers {
  Shared& shared;
  Channel<Pair>& pairs;
  Channel<Composed>& composed;
  std::thread reader, composer;
  ~Workers() {
    shared.stop = true;
    pairs.close();
    composed.close();
    if (reader.joinable()) reader.join();
    if (composer.joinable()) composer.join();
  }
};

}  // namespace

ExportResult exportEvidence(const EvidenceRequest& r, const ProgressHandler& progress) {
  if (r.recordings.empty()) throw ExportError("no recording to export");
  {
    struct stat st {};
    if (::stat(r.outputFolder.c_str(), &st) != 0) throw ExportError(r.outputFolder + ": no such folder");
    if (!S_ISDIR(st.st_mode)) throw ExportError(r.outputFolder + ": not a folder");
  }
  if ((r.from && !(*r.from >= 0)) || (r.to && !(*r.to >= 0))) throw ExportError("clip times must be 0 or more seconds");
  if (r.from && r.to && *r.to <= *r.from) throw ExportError("the clip's end must come after its start");
  if (r.options.crf < 0 || r.options.crf > 51) throw ExportError("the quality (CRF) must lie between 0 and 51");

  std::vector<Member> members(r.recordings.size());
  std::int64_t totalBytes = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    Member& m = members[i];
    m.file = std::make_unique<RecordingFile>(r.recordings[i]);
    m.recordedAt = recordedAtOf(r.recordedAt, i);
    readSizes(m);
    totalBytes += m.file->pagesEnd() - m.file->firstPage();
  }
  const Member& lead = members.front();
  const int frameRate = lead.frameRate;

  EvidenceLayoutKind kind = r.options.layout;
  if (!lead.rear) {
    if (kind == EvidenceLayoutKind::Rear) throw ExportError(r.recordings.front() + " holds no rear camera pictures");
    kind = EvidenceLayoutKind::Front;
  }
  const player::PictureSize rearSize = lead.rear.value_or(player::PictureSize{});
  const EvidenceLayout layout = layoutEvidence(kind, r.options.corner, lead.front.width, lead.front.height,
                                               rearSize.width, rearSize.height, r.options.map);

  // The range in frames, counted as the lossless export counts it.
  const std::int64_t first = r.from ? frameAt(*r.from, frameRate) : 0;
  const std::int64_t end = r.to ? framesBefore(*r.to, frameRate) : std::numeric_limits<std::int64_t>::max();
  // Whether each raw recording goes on in the next one's first page.
  std::vector<bool> continues(members.size(), false);
  for (std::size_t i = 0; i + 1 < members.size(); ++i) {
    continues[i] = !members[i].ts && !members[i + 1].ts && player::continuesInto(r.recordings[i], r.recordings[i + 1]);
  }

  Shared shared;
  // The routes are read on a thread of their own while the pictures start decoding; the
  // composing thread waits for them before its first picture.
  std::shared_future<void> routes = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::optional<route::Route> route = route::readRoute(r.recordings[i], [&] { return !shared.stop.load(); },
                                                           members[i].recordedAt.value_or(NAN));
      if (!route) throw ExportError("cannot read " + r.recordings[i]);
      members[i].route = std::move(*route);
      if (members[i].ts) {
        members[i].clockBase = clockBaseOf(members[i].route, members[i].file->modificationTime());
      } else {
        // The lossless export's start: both files of a recording show one clock.
        const Overview o = overviewOf(*members[i].file, members[i].recordedAt, [&] { return !shared.stop.load(); });
        members[i].clockBase = static_cast<double>(o.startMs) / 1000.0;
      }
    }
  }).share();
  Channel<Pair> pairs(8);
  Channel<Composed> composed(6);
  Workers workers{shared, pairs, composed, {}, {}};
  workers.reader = std::thread([&] {
    try {
      readAndDecode(members, continues, first, end, shared, pairs);
    } catch (...) {
      shared.fail(std::current_exception());
    }
    pairs.close();
  });
  workers.composer = std::thread([&] {
    try {
      routes.get();
      compose(members, layout, r.options, pairs, composed, shared);
    } catch (...) {
      shared.fail(std::current_exception());
    }
    composed.close();
  });

  auto rethrowWorkerFailure = [&] {
    std::lock_guard lock(shared.mutex);
    if (shared.failure) std::rethrow_exception(shared.failure);
  };
  auto cancel = [&] {
    shared.stop = true;
    throw ExportError("export cancelled", true);
  };

  std::unique_ptr<OutputFile> file;
  std::unique_ptr<Encoder> encoder;
  std::int64_t frames = 0;
  while (std::optional<Composed> item = composed.pop()) {
    if (!encoder) {
      // The routes are read (the first picture needed them): the first fix is the place.
      std::string location;
      for (const Member& m : members) {
        if (const route::RoutePoint* p = m.route.first()) {
          location = iso6709(p->latitude, p->longitude);
          break;
        }
      }
      // The name and the creation time come from the first picture.
      const double utc = item->info.utc;
      const platform::ZoneAt zone = platform::zoneAt(r.options.zone, utc, r.options.localZone);
      const std::string name =
          (fs::path(r.outputFolder) / (platform::fileStampInZone(utc, zone.offsetMinutes) + "-evidence.mp4")).string();
      if (!r.force) refuseExisting(name);
      file = std::make_unique<OutputFile>(name);
      const auto whole = static_cast<std::int64_t>(std::floor(utc));
      encoder = std::make_unique<Encoder>(name);
      encoder->open(file->takeDescriptor(), layout, frameRate, r.options,
                    isoTime(whole, static_cast<int>(std::floor((utc - whole) * 1000))), location);
    }
    encoder->encode(item->picture.get());
    if (r.onFrame) r.onFrame(item->info);
    ++frames;
    const double done = totalBytes > 0 ? 0.99 * static_cast<double>(shared.bytesRead.load()) / totalBytes : 0;
    if (progress && !progress(std::min(done, 0.99))) cancel();
  }
  rethrowWorkerFailure();
  if (shared.stop) cancel();
  if (!encoder || frames == 0) {
    throw ExportError(r.from ? "the recordings have no pictures in the clip's range"
                             : r.recordings.front() + ": damaged recording (no pictures of the front camera)");
  }
  encoder->finish();
  if (progress && !progress(1.0)) cancel();
  file->commit(r.force);
  log::system("Evidence video {}: {} pictures", file->finalPath(), frames);
  return ExportResult{{file->finalPath()}, {}};
}

}  // namespace q58::exporter
