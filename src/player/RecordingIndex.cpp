#include "player/RecordingIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/Log.h"
#include "platform/OpenFile.h"
#include "platform/TimeValue.h"
#include "platform/UniqueFd.h"
#include "player/UnitCut.h"
#include "player/ZeroPairs.h"

namespace q58::player {
namespace {

// Pages read at once: large reads keep the scan near the speed of the page cache.
constexpr std::size_t PAGES_PER_READ = 64;

// The forward scan of one stream, as FrameAssembler does it, recording where frames
// begin instead of assembling them. Stretches without two zero bytes in a row cannot
// hold a marker and are passed over sixteen bytes at a time, which keeps the scan far
// faster than byte by byte.
class StreamScan {
 public:
  explicit StreamScan(std::vector<IndexedFrame>& frames) : frames_(frames) {}

  void scan(std::int64_t pageOffset, const std::uint8_t* data) {
    previousPage_ = currentPage_;
    currentPage_ = pageOffset;
    std::size_t p = 0;
    while (p < PAGE_DATA_SIZE) {
      if (data[p] != 0 && !windows_.holdsZero()) {
        // No marker completes before the next zero pair: the windows then hold the bytes
        // just before it, as a byte-by-byte scan would have left them. The last byte of
        // the page counts as a pair's start, so a marker split after it is still seen.
        std::size_t pair = nextZeroPair(data, p, PAGE_DATA_SIZE);
        if (pair == PAGE_DATA_SIZE && data[PAGE_DATA_SIZE - 1] == 0) pair = PAGE_DATA_SIZE - 1;
        if (pair > p + 5) {
          windows_.fill(0xff);
          for (std::size_t i = pair - 5; i < pair; ++i) windows_.pushBack(data[i]);
          p = pair;
          if (p >= PAGE_DATA_SIZE) return;
        }
      }
      windows_.pushBack(data[p]);
      switch (windows_.matchForward()) {
        case Marker::Pts:
          // The time record's other bytes are not examined; the skip ends with the page.
          p += PTS_RECORD_SIZE - 3;
          continue;
        case Marker::IFrame:
          record(p, true);
          windows_.fill(0xff);
          break;
        case Marker::PFrame:
          record(p, false);
          windows_.fill(0xff);
          break;
        case Marker::Audio:
          windows_.fill(0xff);
          break;
        case Marker::None:
          break;
      }
      ++p;
    }
  }

 private:
  // The marker ends at p; its first byte may lie in the stream's previous page.
  void record(std::size_t p, bool key) {
    const auto start = static_cast<std::int32_t>(p) - 4;
    if (start >= 0) {
      frames_.push_back({FramePosition{currentPage_, start}, key});
    } else {
      frames_.push_back({FramePosition{previousPage_, static_cast<std::int32_t>(PAGE_DATA_SIZE) + start}, key});
    }
  }

  std::vector<IndexedFrame>& frames_;
  MarkerWindows windows_;
  std::int64_t currentPage_ = -1;
  std::int64_t previousPage_ = -1;
};

}  // namespace

double RecordingIndex::duration() const {
  return frameRate > 0 ? static_cast<double>(main.size()) / frameRate : 0.0;
}

std::int64_t RecordingIndex::mainFramesBefore(std::int64_t fileOffset) const {
  const FramePosition page{fileOffset, 0};
  auto first = std::lower_bound(main.begin(), main.end(), page,
                                [](const IndexedFrame& frame, const FramePosition& at) { return frame.position < at; });
  return first - main.begin();
}

void PlaybackPosition::numberWaiting(const RecordingIndex& index) {
  const std::int64_t waiting = unnumbered.exchange(-1);
  if (waiting < 0) return;
  const auto page = static_cast<std::int64_t>(PAGE_SIZE);
  frame = index.mainNumberOf(FramePosition{waiting / page * page, static_cast<std::int32_t>(waiting % page)});
}

std::int64_t RecordingIndex::mainNumberOf(const FramePosition& position) const {
  auto first = std::lower_bound(main.begin(), main.end(), position,
                                [](const IndexedFrame& frame, const FramePosition& at) { return frame.position < at; });
  return first - main.begin();
}

std::optional<std::int64_t> RecordingIndex::frameAt(double seconds) const {
  if (frameRate <= 0 || main.empty() || !std::isfinite(seconds)) return std::nullopt;
  const auto last = static_cast<std::int64_t>(main.size()) - 1;
  // A small allowance so that a time printed from a frame number finds that frame again.
  // Clamped before the cast, so that no time turns into a frame number out of range.
  return std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::floor(platform::clampSeconds(seconds) * frameRate + 1e-6)), 0, last);
}

bool RecordingIndex::keyAtOrBefore(std::int64_t n) const {
  const auto end = std::min<std::int64_t>(n + 1, static_cast<std::int64_t>(main.size()));
  return std::any_of(main.begin(), main.begin() + std::max<std::int64_t>(end, 0),
                     [](const IndexedFrame& f) { return f.key; });
}

std::optional<SeekPoint> RecordingIndex::seekPoint(double seconds) const {
  const std::optional<std::int64_t> at = frameAt(seconds);
  if (!at) return std::nullopt;
  const std::int64_t target = *at;

  std::int64_t key = -1;
  for (std::int64_t i = target; i >= 0; --i) {
    if (main[static_cast<std::size_t>(i)].key) {
      key = i;
      break;
    }
  }
  if (key < 0) {
    auto next = std::find_if(main.begin(), main.end(), [](const IndexedFrame& f) { return f.key; });
    if (next == main.end()) return std::nullopt;
    key = next - main.begin();
  }
  std::optional<FramePosition> previousKey;
  for (std::int64_t i = key - 1; i >= 0; --i) {
    if (main[static_cast<std::size_t>(i)].key) {
      previousKey = main[static_cast<std::size_t>(i)].position;
      break;
    }
  }

  SeekPoint point;
  point.mainNumber = key;
  point.mainKey = main[static_cast<std::size_t>(key)].position;
  point.startOffset = point.mainKey.fileOffset;
  // The sub stream's key frame of the same time. The two streams carry one frame each per
  // frame time. A reading that starts at it must not meet the main stream's previous key
  // frame, or that one would be shown first.
  const std::int64_t subLast = std::min<std::int64_t>(key, static_cast<std::int64_t>(sub.size()) - 1);
  for (std::int64_t i = subLast; i >= 0; --i) {
    const IndexedFrame& frame = sub[static_cast<std::size_t>(i)];
    if (!frame.key) continue;
    if (!previousKey || frame.position.fileOffset > previousKey->fileOffset) {
      point.subKey = frame.position;
      point.startOffset = std::min(point.startOffset, frame.position.fileOffset);
    }
    break;
  }
  return point;
}

std::optional<RecordingIndex> buildRecordingIndex(const std::string& path, FileKind kind,
                                                  const MainPageVisitor& pageVisitor,
                                                  const std::function<bool()>& keepGoing) {
  platform::OpenedFile opened;
  if (!platform::openForReading(path, opened).ok()) return std::nullopt;
  const platform::UniqueFd file = std::move(opened.fd);

  RecordingIndex index;
  StreamScan mainScan(index.main);
  StreamScan subScan(index.sub);
  std::vector<std::uint8_t> buffer(PAGES_PER_READ * PAGE_SIZE);
  std::int64_t offset = firstPageOffset(kind);
  UnitCutFinder cut(offset);

  for (;;) {
    if (keepGoing && !keepGoing()) break;
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::pread(file.get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log::system("Cannot index {}: {}", path, std::strerror(errno));
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A last piece shorter than a page is no page.
    const std::size_t pages = got / PAGE_SIZE;
    for (std::size_t i = 0; i < pages; ++i) {
      const std::uint8_t* page = buffer.data() + i * PAGE_SIZE;
      const std::int64_t pageOffset = offset + static_cast<std::int64_t>(i * PAGE_SIZE);
      switch (classifyPage(page)) {
        case PageKind::Main:
          if (!cut.visit(pageOffset, page)) {
            index.cutOffset = cut.cut();
            log::system("{}: an older recording from offset {} on, left out", path, *index.cutOffset);
            return index;
          }
          index.frameRate = std::max<int>(index.frameRate, frameRateOf(page));
          if (pageVisitor) pageVisitor(pageOffset, page);
          mainScan.scan(pageOffset, page);
          break;
        case PageKind::Sub:
          subScan.scan(pageOffset, page);
          break;
        case PageKind::Skipped:
          break;
      }
    }
    if (got < buffer.size()) break;
    offset += static_cast<std::int64_t>(got);
  }
  return index;
}

IndexBuilder::IndexBuilder(std::string path, FileKind kind, std::function<bool()> keepGoing, Built built,
                           std::function<void(const RecordingIndex&)> whenReady) {
  thread_ = std::thread([this, path = std::move(path), kind, keepGoing = std::move(keepGoing), built = std::move(built),
                         whenReady = std::move(whenReady)] {
    const auto began = std::chrono::steady_clock::now();
    bool cut = false;
    std::optional<RecordingIndex> index = buildRecordingIndex(path, kind, {}, [&] {
      cut = keepGoing && !keepGoing();
      return !cut;
    });
    if (cut) index.reset();  // a part of a file is no index of it
    index_ = std::move(index);
    if (built) {
      built(index_ ? &*index_ : nullptr,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
    }
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    if (whenReady && index_) whenReady(*index_);
  });
}

IndexBuilder::~IndexBuilder() { thread_.join(); }

const RecordingIndex* IndexBuilder::ready() const { return finished_.load() && index_ ? &*index_ : nullptr; }

const RecordingIndex* IndexBuilder::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return finished_.load(); });
  return index_ ? &*index_ : nullptr;
}

}  // namespace q58::player
