#include "player/PlaybackEngine.h"

#include <algorithm>
#include <array>

#include "platform/Log.h"
#include "player/FrameAssembler.h"
#include "player/RecordingIndex.h"

namespace q58::player {
namespace {

using Page = std::array<std::uint8_t, PAGE_SIZE>;

// Takes one from a skip count unless a command has already cleared it.
void countDown(std::atomic<std::int32_t>& counter) {
  std::int32_t value = counter.load();
  while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
  }
}

PageKind wantedKind(int type) { return type == 1 ? PageKind::Main : PageKind::Sub; }

}  // namespace

// The reverse reading of one stream: its windows and the reverse buffer, which holds
// the bytes in the order the backward scan meets them (last file byte first).
struct PlaybackEngine::ReverseState {
  explicit ReverseState(std::size_t capacity) : buffer(capacity) {}

  void store(std::uint8_t byte) {
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer[static_cast<std::size_t>(length++)] = byte;
    } else {
      overflowed = true;
    }
  }
  void restart() {
    length = 0;
    overflowed = false;
    windows.fill(0xff);
  }

  MarkerWindows windows;
  std::vector<std::uint8_t> buffer;
  std::int32_t length = 0;
  bool overflowed = false;
  std::uint64_t dropped = 0;
};

PlaybackEngine::PlaybackEngine(Config config, FileKind kind)
    : t_(config.transport),
      frames_(config.frames),
      telemetry_(config.telemetry),
      clock_(config.clock),
      kind_(kind),
      lowerBound_(firstPageOffset(kind)),
      index_(config.index),
      position_(config.position) {}

bool PlaybackEngine::inReadingSet(bool reverse) const {
  const std::int32_t direct = t_.playDirect.load();
  return reverse ? (direct == DIRECT_BACKWARD_SKIP || direct == DIRECT_REVERSE)
                 : (direct == DIRECT_PLAY || direct == DIRECT_FORWARD_SKIP);
}

// Waits until 1 / (largest frame rate x rate) has passed since the frame clock. No
// pacing while the frame rate is unknown or the rate is not positive. Returns false,
// at once or cutting the wait short, when playback has stopped or the direction has
// left the reading: the frame is then not shown.
bool PlaybackEngine::pace(bool reverse) {
  using Seconds = std::chrono::duration<double>;
  for (;;) {
    const double rate = t_.rate.load();
    if (largestFrameRate_ <= 0 || !(rate > 0.0)) return true;
    if (!t_.playVideo.load() || !inReadingSet(reverse) || t_.seekPending()) return false;
    const Seconds interval(1.0 / (largestFrameRate_ * rate));
    const Seconds elapsed = clock_.now() - frameClock_;
    if (elapsed >= interval) return true;
    const Seconds slice = std::min<Seconds>(interval - elapsed, PACING_SLICE);
    clock_.sleepFor(std::chrono::duration_cast<PlaybackClock::Duration>(slice) + PlaybackClock::Duration(1));
  }
}

void PlaybackEngine::takeMainPage(const std::uint8_t* page, std::int32_t skip, std::atomic<std::int32_t>& skipCount,
                                  std::int32_t then) {
  if (const auto size = pictureSizeForCode(resolutionCodeOf(page))) {
    frames_.setMainAvCodecContextWidth(size->width, size->height);
  }
  largestFrameRate_ = std::max<int>(largestFrameRate_, frameRateOf(page));
  if (t_.playDirect.load() == skip) {
    skipCount += largestFrameRate_;
    // Only while the skip is still asked for: a command given meanwhile is not lost.
    t_.playDirect.compare_exchange_strong(skip, then);
  }
}

void PlaybackEngine::takeSubPage(const std::uint8_t* page) {
  if (const auto size = pictureSizeForCode(resolutionCodeOf(page))) {
    frames_.setSubAvCodecContextWidth(size->width, size->height);
  }
}

void PlaybackEngine::publishFrame(std::int64_t number) {
  if (position_) position_->frame = number;
}

void PlaybackEngine::playVideo(PageFile& file) {
  if (kind_ == FileKind::Recording && file.offset() < RECORDING_LEAD_IN) file.seek(RECORDING_LEAD_IN);
  telemetry_.reset();
  frameClock_ = clock_.now();
  largestFrameRate_ = 0;
  FrameAssembler mainFrames(StreamId::Main, MAIN_FRAME_BUFFER_SIZE);
  FrameAssembler subFrames(StreamId::Sub, SUB_FRAME_BUFFER_SIZE);
  Page page;
  // The first frame this reading hands on, and how many it has handed on since.
  const std::int64_t firstNumber = index_ ? index_->mainFramesBefore(file.offset()) : 0;
  std::int64_t handed = 0;

  for (;;) {
    if (!t_.playVideo.load() || !inReadingSet(false) || t_.seekPending()) return;
    if (!file.readPage(page.data())) {
      t_.playVideo = false;
      return;
    }
    const std::uint8_t* data = page.data();
    switch (classifyPage(data)) {
      case PageKind::Main: {
        telemetry_.update(subTableOf(data));
        takeMainPage(data, DIRECT_FORWARD_SKIP, t_.forwordFPS, DIRECT_PLAY);
        mainFrames.scan(data, [&](const std::uint8_t* frame, std::int32_t length) {
          // Frames dropped for their length count too: they are pictures of the recording.
          const std::int64_t number = firstNumber + handed++ + static_cast<std::int64_t>(mainFrames.droppedFrames());
          if (awaitMainKey_) {
            if (mainFrames.kind() != FrameAssembler::RecordKind::IFrame) return true;
            awaitMainKey_ = false;
          }
          const bool show = t_.forwordFPS.load() <= 0;
          if (show && !pace(false)) return false;
          frameClock_ = clock_.now();
          frames_.makeH264MainFrames(frame, length, show);
          publishFrame(number);
          if (!show) countDown(t_.forwordFPS);
          return true;
        });
        break;
      }
      case PageKind::Sub: {
        takeSubPage(data);
        subFrames.scan(data, [&](const std::uint8_t* frame, std::int32_t length) {
          if (awaitSubKey_) {
            if (subFrames.kind() != FrameAssembler::RecordKind::IFrame) return true;
            awaitSubKey_ = false;
          }
          frames_.makeH264SubFrames(frame, length, t_.forwordFPS.load() <= 0);
          return true;
        });
        break;
      }
      case PageKind::Skipped:
        break;
    }
  }
}

void PlaybackEngine::seekTo(PageFile& file, const SeekPoint& point) {
  // The pictures before the jump are no reference for those after it.
  frames_.flushFrames(StreamId::Main, false);
  frames_.flushFrames(StreamId::Sub, false);
  file.seek(point.startOffset);
  awaitMainKey_ = true;
  awaitSubKey_ = true;
  publishFrame(point.mainNumber);
  const std::int32_t direct = t_.playDirect.load();
  if (direct == DIRECT_PLAY || direct == DIRECT_FORWARD_SKIP) return;  // the reading shows it first

  showKeyFrames(file, point.subKey.has_value());
  if (direct == DIRECT_PAUSE) {
    // Play after the pause starts at the key frame again.
    file.seek(point.startOffset);
    awaitMainKey_ = true;
    awaitSubKey_ = true;
  } else {
    // Reverse play goes on from the frames before the key frame.
    file.seek(point.mainKey.fileOffset + static_cast<std::int64_t>(PAGE_SIZE));
  }
}

void PlaybackEngine::showKeyFrames(PageFile& file, bool withSub) {
  // A key frame is handed on when the next record begins; a few pages hold that.
  constexpr int PAGE_LIMIT = 512;
  FrameAssembler mainFrames(StreamId::Main, MAIN_FRAME_BUFFER_SIZE);
  FrameAssembler subFrames(StreamId::Sub, SUB_FRAME_BUFFER_SIZE);
  bool mainShown = false;
  bool subShown = !withSub;
  Page page;
  for (int pages = 0; pages < PAGE_LIMIT && !(mainShown && subShown) && t_.playVideo.load(); ++pages) {
    if (!file.readPage(page.data())) break;
    const std::uint8_t* data = page.data();
    switch (classifyPage(data)) {
      case PageKind::Main:
        takeMainPage(data, -1, t_.forwordFPS, DIRECT_PLAY);  // sizes only: no skip is taken here
        mainFrames.scan(data, [&](const std::uint8_t* frame, std::int32_t length) {
          if (mainShown || mainFrames.kind() != FrameAssembler::RecordKind::IFrame) return true;
          frames_.makeH264MainFrames(frame, length, false);
          frames_.flushFrames(StreamId::Main, true);
          mainShown = true;
          return true;
        });
        break;
      case PageKind::Sub:
        takeSubPage(data);
        subFrames.scan(data, [&](const std::uint8_t* frame, std::int32_t length) {
          if (subShown || subFrames.kind() != FrameAssembler::RecordKind::IFrame) return true;
          frames_.makeH264SubFrames(frame, length, false);
          frames_.flushFrames(StreamId::Sub, true);
          subShown = true;
          return true;
        });
        break;
      case PageKind::Skipped:
        break;
    }
  }
  awaitMainKey_ = false;
  awaitSubKey_ = false;
}

void PlaybackEngine::findFrameOffset(PageFile& file, int withType, FrameIndex& andFrameData,
                                     const std::optional<FramePosition>& before) {
  const std::int64_t remembered = file.offset();
  andFrameData.PFrame.clear();
  andFrameData.IFrame.reset();
  MarkerWindows windows;  // headerData, headerDataFrame
  Page page;
  // The step back reads the page 32,768 bytes before the offset, that is the page before
  // the one that ends at the offset.
  std::int64_t offset = before ? before->fileOffset + 2 * static_cast<std::int64_t>(PAGE_SIZE) : remembered;

  for (;;) {
    const std::int64_t start = offset - 2 * static_cast<std::int64_t>(PAGE_SIZE);
    file.seek(start);
    if (start <= lowerBound_ || !file.readPage(page.data())) {
      file.seek(remembered);
      t_.playVideo = false;
      return;
    }
    offset = file.offset();
    if (classifyPage(page.data()) != wantedKind(withType)) continue;
    const bool limited = before && start == before->fileOffset;
    bool found = false;
    scanBackward(page.data(), windows, [&](std::int32_t p, const MarkerWindows& w) {
      if (limited && p >= before->pageOffset) return true;
      switch (w.matchBackward()) {
        case Marker::IFrame:
          andFrameData.IFrame = FramePosition{start, p};
          found = true;
          return false;
        case Marker::PFrame:
          andFrameData.PFrame.push_back(FramePosition{start, p});
          return true;
        default:
          return true;
      }
    });
    if (found) {
      file.seek(remembered);
      return;
    }
  }
}

void PlaybackEngine::loadPreFrameWithFileTmp(PageFile& file, FrameIndex& startFrameDictionary,
                                             std::span<std::uint8_t> tmpData, int type) {
  if (!startFrameDictionary.IFrame) return;
  const std::int64_t remembered = file.offset();
  std::vector<FramePosition>& list = startFrameDictionary.PFrame;
  list.push_back(*startFrameDictionary.IFrame);  // latest P-frame, ..., earliest, I-frame
  const PageKind wanted = wantedKind(type);
  Page page;
  bool fileEnded = false;

  for (std::size_t n = list.size(); n > 0 && !fileEnded; --n) {
    log::system("frameCount = {}", n);
    const FramePosition element = list[n - 1];
    file.seek(element.fileOffset);
    MarkerWindows windows;
    std::int64_t length = 0;  // bytes of the frame so far; only the first tmpData.size() are held
    bool decoded = false;
    while (!decoded) {
      const std::int64_t pageStart = file.offset();
      if (!file.readPage(page.data())) {
        fileEnded = true;
        break;
      }
      if (classifyPage(page.data()) != wanted) continue;
      const std::uint8_t* data = page.data();
      std::size_t p = pageStart == element.fileOffset ? static_cast<std::size_t>(element.pageOffset) : 0;
      for (; p < PAGE_DATA_SIZE; ++p) {
        windows.pushBack(data[p]);
        const Marker marker = windows.matchForward();
        if (marker == Marker::Pts) {
          // Over the time record and the three zero bytes of the marker after it, which
          // the zero windows stand in for.
          p += PTS_RECORD_SIZE - 1;
          windows.fill(0x00);
          continue;
        }
        // The first five bytes held are the frame's own marker.
        if (marker != Marker::None && length > 5) {
          const std::int64_t frameLength = length - (marker == Marker::Audio ? 3 : 4);
          if (frameLength > static_cast<std::int64_t>(tmpData.size())) {
            log::system("{} frame longer than {} bytes dropped in reverse play", type == 1 ? "main" : "sub",
                        tmpData.size());
          } else if (type == 1) {
            frames_.makeH264MainFrames(tmpData.data(), static_cast<std::int32_t>(frameLength), n == 1);
          } else {
            frames_.makeH264SubFrames(tmpData.data(), static_cast<std::int32_t>(frameLength), n == 1);
          }
          decoded = true;
          break;
        }
        if (static_cast<std::uint64_t>(length) < tmpData.size()) tmpData[static_cast<std::size_t>(length)] = data[p];
        ++length;
      }
    }
  }

  list.pop_back();
  if (!list.empty()) list.erase(list.begin());
  file.seek(remembered);
}

void PlaybackEngine::backtrackVideo(PageFile& file) {
  // Reverse readings decode whole groups from their key frames; nothing is awaited.
  awaitMainKey_ = false;
  awaitSubKey_ = false;
  FrameIndex mainIndex;
  FrameIndex subIndex;
  findFrameOffset(file, 1, mainIndex);
  findFrameOffset(file, 0, subIndex);
  if (!mainIndex.IFrame || !subIndex.IFrame) {
    t_.playVideo = false;
    return;
  }
  frameClock_ = clock_.now();
  largestFrameRate_ = 0;
  ReverseState mainState(MAIN_FRAME_BUFFER_SIZE);
  ReverseState subState(SUB_FRAME_BUFFER_SIZE);
  Page page;

  while (t_.playVideo.load() && inReadingSet(true) && !t_.seekPending()) {
    const std::int64_t start = file.offset() - 2 * static_cast<std::int64_t>(PAGE_SIZE);
    if (start <= lowerBound_) {
      t_.playVideo = false;
      return;
    }
    // The frames shown next begin in this page.
    if (index_) publishFrame(index_->mainFramesBefore(start));
    file.seek(start);
    if (!file.readPage(page.data())) {
      t_.playVideo = false;
      return;
    }
    const std::uint8_t* data = page.data();
    switch (classifyPage(data)) {
      case PageKind::Main: {
        takeMainPage(data, DIRECT_BACKWARD_SKIP, t_.backwordFPS, DIRECT_REVERSE);
        scanReverse(file, data, start, StreamId::Main, mainState, mainIndex);
        break;
      }
      case PageKind::Sub: {
        takeSubPage(data);
        scanReverse(file, data, start, StreamId::Sub, subState, subIndex);
        break;
      }
      case PageKind::Skipped:
        break;
    }
  }
}

namespace {

// The index lists the group's P-frames nearest first. Entries later in the file than the
// frame the reverse scan has reached were passed over (a backward skip): drop them, so
// the index's first entry is the frame at the scan's position.
void dropLaterFrames(FrameIndex& index, const FramePosition& reached) {
  auto& list = index.PFrame;
  auto firstKept = std::find_if(list.begin(), list.end(), [&](const FramePosition& f) { return f <= reached; });
  list.erase(list.begin(), firstKept);
}

}  // namespace

// One page's backward scan for one stream. Returns false when the scan ended early
// (playback ends, or a command interrupted the pacing).
bool PlaybackEngine::scanReverse(PageFile& file, const std::uint8_t* data, std::int64_t pageStart, StreamId stream,
                                 ReverseState& state, FrameIndex& index) {
  const bool isMain = stream == StreamId::Main;
  const int type = isMain ? 1 : 0;
  return scanBackward(data, state.windows, [&](std::int32_t p, const MarkerWindows& windows) {
    const std::uint8_t byte = data[p];
    const FramePosition here{pageStart, p};
    switch (windows.matchBackward()) {
      case Marker::Pts:
        // The record's 19 bytes after its first and the first byte of the marker after it
        // (the sub stream keeps that one).
        state.length = std::max(0, state.length - (isMain ? 20 : 19));
        return true;

      case Marker::IFrame: {
        if (state.length > 0) {
          state.store(byte);
          // Only the main stream counts skipped frames; the sub stream just follows it.
          const std::int32_t skip = t_.backwordFPS.load();
          const bool decodeIt = skip <= 0;
          const bool skipping = isMain && skip > 0;
          if (state.overflowed) {
            ++state.dropped;
            log::system("{} frame longer than {} bytes dropped in reverse play", isMain ? "main" : "sub",
                        state.buffer.size());
          } else if (decodeIt) {
            std::reverse(state.buffer.begin(), state.buffer.begin() + state.length);
            if (isMain) {
              frames_.makeH264MainFrames(state.buffer.data(), state.length, true);
            } else {
              frames_.makeH264SubFrames(state.buffer.data(), state.length, false);
            }
          }
          if (skipping) countDown(t_.backwordFPS);
          // The previous group, from the frames before this I-frame on.
          findFrameOffset(file, type, index, here);
          if (!index.IFrame) {
            t_.playVideo = false;
            return false;
          }
          if (isMain) {
            if (t_.backwordFPS.load() <= 0 && !pace(true)) return false;
            frameClock_ = clock_.now();
          }
        }
        state.restart();
        state.store(byte);
        return true;
      }

      case Marker::PFrame: {
        if (state.length > 0) {
          dropLaterFrames(index, here);
          const bool atIndex = !index.PFrame.empty() && index.PFrame.front() == here;
          if (t_.backwordFPS.load() <= 0) {
            if (atIndex) {
              loadPreFrameWithFileTmp(file, index, state.buffer, type);
            }
          } else {
            if (atIndex) index.PFrame.erase(index.PFrame.begin());
            if (isMain) countDown(t_.backwordFPS);
          }
          if (isMain) {
            if (t_.backwordFPS.load() <= 0 && !pace(true)) return false;
            frameClock_ = clock_.now();
          }
        }
        state.restart();
        state.store(byte);
        return true;
      }

      case Marker::Audio:
        state.restart();
        state.store(byte);
        return true;

      case Marker::None:
        state.store(byte);
        return true;
    }
    return true;
  });
}

}  // namespace q58::player
