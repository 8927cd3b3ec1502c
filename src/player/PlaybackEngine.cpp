#include "player/PlaybackEngine.h"

#include <algorithm>
#include <array>

#include "platform/Log.h"
#include "player/FrameAssembler.h"
#include "player/RecordingIndex.h"

namespace q58::player {

namespace {

// A key frame that begins at from or later: the one a seek chose, not an earlier one that
// shares its page.
template <class Assembler>
bool isAwaitedKey(const Assembler& frames, const FramePosition& from) {
  return frames.kind() == FrameAssembler::RecordKind::IFrame && !(frames.frameStart() < from);
}

using Page = std::array<std::uint8_t, PAGE_SIZE>;

// Takes one from a skip count unless a command has already cleared it.
void countDown(std::atomic<std::int32_t>& counter) {
  std::int32_t value = counter.load();
  while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
  }
}

PageKind kindOf(StreamId stream) { return stream == StreamId::Main ? PageKind::Main : PageKind::Sub; }
std::size_t frameBufferSize(StreamId stream) {
  return stream == StreamId::Main ? MAIN_FRAME_BUFFER_SIZE : SUB_FRAME_BUFFER_SIZE;
}
const char* streamName(StreamId stream) { return stream == StreamId::Main ? "main" : "sub"; }

// A group's frames in file order: its I-frame, then the P-frames the index lists nearest
// first.
std::vector<FramePosition> inFileOrder(const FrameIndex& index) {
  std::vector<FramePosition> frames{*index.IFrame};
  frames.insert(frames.end(), index.PFrame.rbegin(), index.PFrame.rend());
  return frames;
}

// Time to spare before searching for the previous group while pacing: the search reads
// one group's pages backwards.
constexpr std::chrono::milliseconds SEARCH_AHEAD_SPARE{6};
// Margin kept over the expected decoding time when decoding ahead while pacing.
constexpr std::chrono::milliseconds DECODE_AHEAD_SPARE{2};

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
      position_(config.position),
      cache_(config.groupCacheBytes),
      useCache_(config.groupCacheBytes > 0 && config.frames.keepsPictures()),
      scratch_(MAIN_FRAME_BUFFER_SIZE),
      pipelined_(config.frames.decodesPipelined()) {
  // The decoders outlive an engine: what the pipeline holds is another reading's, with
  // tickets that would be taken for this one's.
  if (pipelined_) frames_.flushMainPipeline();
}

bool PlaybackEngine::inReadingSet(Reading reading) const {
  const PlayDirection direction = t_.playDirect.load();
  switch (reading) {
    case Reading::Forward: return direction == PlayDirection::Play || direction == PlayDirection::ForwardSkip;
    case Reading::Reverse: return direction == PlayDirection::BackwardSkip || direction == PlayDirection::Reverse;
    case Reading::Step: return direction == PlayDirection::Pause;
  }
  return false;
}

bool PlaybackEngine::stillWanted() const { return t_.playVideo.load() && inReadingSet(reading_) && !t_.seekPending(); }

std::size_t PlaybackEngine::longestGroup() const {
  return static_cast<std::size_t>(LONGEST_GROUP_SECONDS) * static_cast<std::size_t>(std::max(largestFrameRate_, 30));
}

// Waits until 1 / (largest frame rate x rate) has passed since the frame clock, then
// moves the frame clock to when the frame was due. No pacing while the frame rate is
// unknown or the rate is not positive. Returns false, at once or cutting the wait short,
// when playback has stopped or the direction has left the reading: the frame is then
// not shown.
bool PlaybackEngine::pace(Reading reading) {
  using Seconds = std::chrono::duration<double>;
  for (;;) {
    const double rate = t_.rate.load();
    if (largestFrameRate_ <= 0 || !(rate > 0.0)) {
      frameClock_ = clock_.now();
      return true;
    }
    if (!t_.playVideo.load() || !inReadingSet(reading) || t_.seekPending()) return false;
    const Seconds interval(1.0 / (largestFrameRate_ * rate));
    const PlaybackClock::TimePoint now = clock_.now();
    const Seconds elapsed = now - frameClock_;
    if (elapsed >= interval) {
      // The next frame is due one interval after this one was due, so that waking a little
      // late does not slow the whole reading down; after a longer hold-up (slow decoding,
      // a command) the intervals count from now again.
      frameClock_ =
          elapsed < 2 * interval ? frameClock_ + std::chrono::duration_cast<PlaybackClock::Duration>(interval) : now;
      return true;
    }
    // Reverse play decodes the group before the one it shows while it waits.
    const auto remaining = std::chrono::duration_cast<PlaybackClock::Duration>(interval - elapsed);
    if (reading == Reading::Reverse && prefetchOne(remaining)) continue;
    const Seconds slice = std::min<Seconds>(interval - elapsed, PACING_SLICE);
    clock_.sleepFor(std::chrono::duration_cast<PlaybackClock::Duration>(slice) + PlaybackClock::Duration(1));
  }
}

void PlaybackEngine::takeMainPage(const std::uint8_t* page, std::optional<PlayDirection> skip,
                                  std::atomic<std::int32_t>& skipCount, PlayDirection then) {
  if (const auto size = pictureSizeForCode(resolutionCodeOf(page))) {
    frames_.setMainAvCodecContextWidth(size->width, size->height);
  }
  largestFrameRate_ = std::max<int>(largestFrameRate_, frameRateOf(page));
  if (skip && t_.playDirect.load() == *skip) {
    skipCount += largestFrameRate_;
    // Only while the skip is still asked for: a command given meanwhile is not lost.
    t_.playDirect.compare_exchange_strong(*skip, then);
  }
}

void PlaybackEngine::takeSubPage(const std::uint8_t* page) {
  if (const auto size = pictureSizeForCode(resolutionCodeOf(page))) {
    frames_.setSubAvCodecContextWidth(size->width, size->height);
  }
}

void PlaybackEngine::publishFrame(std::int64_t number) {
  if (!position_) return;
  position_->unnumbered = -1;
  position_->frame = number;
}

void PlaybackEngine::noteShown(StreamId stream, const FramePosition& at) {
  shown_[stream] = at;
  if (stream != StreamId::Main || index_ == nullptr || position_ == nullptr) return;
  if (const RecordingIndex* index = index_->ready()) {
    publishFrame(index->mainNumberOf(at));
    return;
  }
  // Numbered when the index is built; and now, should it have been built meanwhile.
  position_->unnumbered = at.fileOffset + at.pageOffset;
  if (const RecordingIndex* index = index_->ready()) position_->numberWaiting(*index);
}

void PlaybackEngine::reachEdge(Edge edge, bool byStep) {
  if ((edge == Edge::End && neighbourAfter_) || (edge == Edge::Start && neighbourBefore_)) {
    edge_ = EdgeReached{edge, byStep};
  } else if (!byStep) {
    t_.playVideo = false;
  }
}

bool PlaybackEngine::passedOver(StreamId stream, const FrameAssembler& frames) {
  std::optional<FramePosition>& upTo = passUpTo_[stream];
  if (!upTo) return false;
  if (!(*upTo < frames.frameStart())) return true;
  upTo.reset();
  return false;
}

void PlaybackEngine::playVideo(PageFile& file) {
  passUpTo_ = {};
  if (std::exchange(resumeAfterShown_, false) && shown_.main && !awaitMainKey_) {
    // Every frame after the pictures shown comes next, however many of them a pipeline
    // had decoded or a page held when the reading stopped.
    passUpTo_ = shown_;
    if (awaitSubKey_) passUpTo_.sub.reset();
    std::int64_t from = shown_.main->fileOffset;
    if (passUpTo_.sub) from = std::min(from, passUpTo_.sub->fileOffset);
    file.seek(from);
  }
  if (kind_ == FileKind::Recording && file.offset() < RECORDING_LEAD_IN) file.seek(RECORDING_LEAD_IN);
  telemetry_.reset();
  t_.steps = 0;  // steps asked for while paused and not taken lapse when play resumes
  // Frames an earlier reading left in the pipeline come out unshown, as primed ones do.
  pipelineFrames_.clear();
  primeForward(file);
  dropsSeen_ = {};
  frameClock_ = carriedClock_.value_or(clock_.now());
  carriedClock_.reset();
  largestFrameRate_ = 0;
  FrameAssembler mainFrames(StreamId::Main, MAIN_FRAME_BUFFER_SIZE);
  FrameAssembler subFrames(StreamId::Sub, SUB_FRAME_BUFFER_SIZE);
  Page page;
  // The number of the first frame this reading hands on, and how many it has handed on
  // since. A reading from the recording's start needs no index for it; any other waits
  // for the index being built, and publishes nothing until then.
  const std::int64_t readingStart = file.offset();
  std::optional<std::int64_t> firstNumber;
  if (index_ == nullptr || readingStart <= lowerBound_) {
    firstNumber = 0;
  }
  std::int64_t handed = 0;
  const auto onMain = [&](const std::uint8_t* frame, std::int32_t length) {
      // Frames dropped for their length count too: they are pictures of the recording.
      if (!firstNumber) {
        if (const RecordingIndex* index = index_->ready()) firstNumber = index->mainFramesBefore(readingStart);
      }
      const std::int64_t counted = handed++ + static_cast<std::int64_t>(mainFrames.droppedFrames());
      if (passedOver(StreamId::Main, mainFrames)) return true;
      if (awaitMainKey_) {
        if (!isAwaitedKey(mainFrames, mainKeyFrom_)) return true;
        awaitMainKey_ = false;
      }
      const bool show = t_.forwordFPS.load() <= 0;
      if (pipelined_) {
        if (!show) countDown(t_.forwordFPS);
        return decodeMainPipelined(mainFrames, frame, length, show,
                                   firstNumber ? std::optional(*firstNumber + counted) : std::nullopt);
      }
      if (!show) {
        frameClock_ = clock_.now();
      } else if (!pace(Reading::Forward)) {
        return false;
      }
      decodeMainForward(mainFrames, frame, length, show);
      if (firstNumber) publishFrame(*firstNumber + counted);
      noteForwardDecode(StreamId::Main, mainFrames, show);
      if (!show) countDown(t_.forwordFPS);
      return true;
  };
  const auto onSub = [&](const std::uint8_t* frame, std::int32_t length) {
      if (passedOver(StreamId::Sub, subFrames)) return true;
      if (awaitSubKey_) {
        if (!isAwaitedKey(subFrames, subKeyFrom_)) return true;
        awaitSubKey_ = false;
      }
      const bool show = t_.forwordFPS.load() <= 0;
      if (pipelined_ && !pipelineFrames_.empty()) {
        holdSubFrame(subFrames, frame, length, show);
        return true;
      }
      frames_.makeH264SubFrames(frame, length, show);
      noteForwardDecode(StreamId::Sub, subFrames, show);
      return true;
  };

  for (;;) {
    if (!t_.playVideo.load() || !inReadingSet(Reading::Forward) || t_.seekPending()) {
      // Sub frames held for main pictures that are not shown now are not shown either; the
      // sub decoder stands at the last one it was handed, as its forward priming knows.
      for (; !heldSub_.empty(); heldSub_.pop_front()) spareSubBytes_.push_back(std::move(heldSub_.front().bytes));
      // A pause shows the picture pacing reached; play goes on with the frames after it.
      resumeAfterShown_ = t_.playVideo.load() && !t_.seekPending() && t_.playDirect.load() == PlayDirection::Pause;
      return;
    }
    const std::int64_t pageStart = file.offset();
    if (!file.readPage(page.data())) {
      // The end of the file completes the last frame of each stream.
      if (!mainFrames.finish(onMain) || !subFrames.finish(onSub)) continue;
      if (pipelined_ && !finishPipeline()) continue;
      releaseSubFrames(std::nullopt);
      reachEdge(Edge::End, false);
      return;
    }
    const std::uint8_t* data = page.data();
    switch (classifyPage(data)) {
      case PageKind::Main: {
        telemetry_.update(subTableOf(data));
        takeMainPage(data, PlayDirection::ForwardSkip, t_.forwordFPS, PlayDirection::Play);
        mainFrames.setPageStart(pageStart);
        mainFrames.scan(data, onMain);
        break;
      }
      case PageKind::Sub: {
        takeSubPage(data);
        subFrames.setPageStart(pageStart);
        subFrames.scan(data, onSub);
        break;
      }
      case PageKind::Skipped: break;
    }
  }
}

void PlaybackEngine::seekTo(PageFile& file, const SeekPoint& point) {
  // The pictures before the jump are no reference for those after it.
  frames_.flushFrames(StreamId::Main, false);
  frames_.flushFrames(StreamId::Sub, false);
  lastDecoded_ = {};
  frames_.flushMainPipeline();
  pipelineDecoded_.reset();
  pipelineFrames_.clear();
  file.seek(point.startOffset);
  resumeAfterShown_ = false;
  awaitMainKey_ = true;
  awaitSubKey_ = true;
  // A page can hold the end of the group before as well, with its key frame: the reading
  // from the page passes over every key frame that begins before the chosen one.
  mainKeyFrom_ = point.mainKey;
  subKeyFrom_ = point.subKey.value_or(FramePosition{});
  publishFrame(point.mainNumber);
  const PlayDirection direction = t_.playDirect.load();
  // A forward reading shows it as its first picture.
  if (direction == PlayDirection::Play || direction == PlayDirection::ForwardSkip) return;

  showKeyFrames(file, point.subKey.has_value());
  if (direction == PlayDirection::Pause) {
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
    const std::int64_t pageStart = file.offset();
    if (!file.readPage(page.data())) break;
    const std::uint8_t* data = page.data();
    switch (classifyPage(data)) {
      case PageKind::Main:
        takeMainPage(data, std::nullopt, t_.forwordFPS, PlayDirection::Play);  // sizes only: no skip is taken here
        mainFrames.setPageStart(pageStart);
        mainFrames.scan(data, [&](const std::uint8_t* frame, std::int32_t length) {
          if (mainShown || !isAwaitedKey(mainFrames, mainKeyFrom_)) return true;
          frames_.makeH264MainFrames(frame, length, false);
          frames_.flushFrames(StreamId::Main, true);
          noteShown(StreamId::Main, mainFrames.frameStart());
          mainShown = true;
          return true;
        });
        break;
      case PageKind::Sub:
        takeSubPage(data);
        subFrames.setPageStart(pageStart);
        subFrames.scan(data, [&](const std::uint8_t* frame, std::int32_t length) {
          if (subShown || !isAwaitedKey(subFrames, subKeyFrom_)) return true;
          frames_.makeH264SubFrames(frame, length, false);
          frames_.flushFrames(StreamId::Sub, true);
          noteShown(StreamId::Sub, subFrames.frameStart());
          subShown = true;
          return true;
        });
        break;
      case PageKind::Skipped: break;
    }
  }
  awaitMainKey_ = false;
  awaitSubKey_ = false;
}

// What the decoder now holds after the forward reading handed it a frame: a key frame
// starts a group, each frame after it continues the group unless a frame was dropped.
template <class Assembler>
void PlaybackEngine::noteForwardDecode(StreamId stream, const Assembler& assembler, bool shown) {
  noteForwardDecode(stream, assembler.frameStart(), assembler.kind() == FrameAssembler::RecordKind::IFrame,
                    assembler.droppedFrames(), shown);
}

void PlaybackEngine::noteForwardDecode(StreamId stream, const FramePosition& at, bool isKey, std::uint64_t dropped,
                                       bool shown) {
  if (isKey) {
    lastDecoded_[stream] = at;
  } else if (lastDecoded_[stream] && dropped == dropsSeen_[stream]) {
    lastDecoded_[stream] = at;
  } else {
    lastDecoded_[stream].reset();
  }
  dropsSeen_[stream] = dropped;
  if (shown) shown_[stream] = at;
}

// Forward play keeps the main pictures of the group it shows and of the group before in
// the cache, so that reverse play and steps back begin with pictures decoded already
// instead of decoding a group first. A group is kept from its key frame on, for as long
// as the decoder goes on from the frame kept last.
void PlaybackEngine::decodeMainForward(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length,
                                       bool show) {
  if (!useCache_) {
    frames_.makeH264MainFrames(frame, length, show);
    return;
  }
  const GroupCache::Group* group = forwardGroup_ ? cache_.group(StreamId::Main, *forwardGroup_) : nullptr;
  const bool continues = group != nullptr && !group->frames.empty() &&
                         lastDecoded_.main == group->frames.back().position &&
                         assembler.droppedFrames() == dropsSeen_.main;
  std::optional<KeptPicture> picture = frames_.makeH264FramesKeeping(StreamId::Main, frame, length, show);
  keepForward(assembler.frameStart(), assembler.kind() == FrameAssembler::RecordKind::IFrame, continues,
              std::move(picture));
}

// continues: the decoder went on from the last frame the kept group holds.
void PlaybackEngine::keepForward(const FramePosition& at, bool isKey, bool continues,
                                 std::optional<KeptPicture> picture) {
  if (!useCache_) return;
  if (isKey) {
    if (forwardGroupBefore_ && forwardGroupBefore_ != forwardGroup_) cache_.drop(StreamId::Main, *forwardGroupBefore_);
    forwardGroupBefore_ = forwardGroup_;
    forwardGroup_ = at;
    cache_.drop(StreamId::Main, at);  // kept again from its key frame on
  } else if (!continues || !forwardGroup_) {
    forwardGroup_.reset();
    return;
  }
  if (!cache_.append(StreamId::Main, *forwardGroup_, GroupCache::Frame{at, std::move(picture)})) forwardGroup_.reset();
}

// Hands the frame to the pipeline, then shows the pictures that came out: usually the
// frame before's, so that pacing waits while the pipeline decodes this one. False when
// pacing found playback stopped or turned.
bool PlaybackEngine::decodeMainPipelined(const FrameAssembler& assembler, const std::uint8_t* frame,
                                         std::int32_t length, bool show, std::optional<std::int64_t> number) {
  PipelinedFrame f;
  f.ticket = nextTicket_++;
  f.at = assembler.frameStart();
  f.isKey = assembler.kind() == FrameAssembler::RecordKind::IFrame;
  f.after = pipelineDecoded_;
  f.noDrops = assembler.droppedFrames() == dropsSeen_.main;
  f.show = show;
  f.number = number;
  if (f.isKey || (pipelineDecoded_ && f.noDrops)) {
    pipelineDecoded_ = f.at;
  } else {
    pipelineDecoded_.reset();
  }
  dropsSeen_.main = assembler.droppedFrames();
  pipelineFrames_.push_back(f);
  pipelineOut_.clear();
  frames_.decodeMainPipelined(frame, length, f.ticket, pipelineOut_);
  return showPipelined();
}

bool PlaybackEngine::showPipelined() {
  for (PipelinedPicture& out : pipelineOut_) {
    // Frames handed in before this picture's and still waiting gave none.
    while (!pipelineFrames_.empty() && pipelineFrames_.front().ticket < out.ticket) {
      if (!showPipelinedFrame(pipelineFrames_.front(), std::nullopt)) return false;
      pipelineFrames_.pop_front();
    }
    // Otherwise the picture of a primed frame, or of one an earlier reading handed in.
    if (!pipelineFrames_.empty() && pipelineFrames_.front().ticket == out.ticket) {
      if (!showPipelinedFrame(pipelineFrames_.front(), std::move(out.picture))) return false;
      pipelineFrames_.pop_front();
    }
  }
  return true;
}

// As the forward reading without the pipeline takes a frame: paced when shown, kept, its
// number published.
bool PlaybackEngine::showPipelinedFrame(const PipelinedFrame& f, std::optional<KeptPicture> picture) {
  if (!f.show) {
    frameClock_ = clock_.now();
  } else if (!pace(Reading::Forward)) {
    return false;
  }
  if (f.show && picture) frames_.showKeptPicture(StreamId::Main, *picture);
  const GroupCache::Group* group = forwardGroup_ ? cache_.group(StreamId::Main, *forwardGroup_) : nullptr;
  const bool continues =
      f.after && f.noDrops && group != nullptr && !group->frames.empty() && group->frames.back().position == *f.after;
  keepForward(f.at, f.isKey, continues, std::move(picture));
  if (f.number) publishFrame(*f.number);
  if (f.show) shown_.main = f.at;
  releaseSubFrames(f.ticket);
  return true;
}

// A sub frame read while main frames read before it are still in the pipeline waits for
// them, so that the two pictures keep the order the file gives them.
void PlaybackEngine::holdSubFrame(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length,
                                  bool show) {
  HeldSubFrame held;
  if (!spareSubBytes_.empty()) {
    held.bytes = std::move(spareSubBytes_.back());
    spareSubBytes_.pop_back();
  }
  held.bytes.assign(frame, frame + length);
  held.afterTicket = pipelineFrames_.back().ticket;
  held.at = assembler.frameStart();
  held.isKey = assembler.kind() == FrameAssembler::RecordKind::IFrame;
  held.dropped = assembler.droppedFrames();
  held.show = show;
  heldSub_.push_back(std::move(held));
}

// Hands on the held sub frames read before the main frame after ticket; all of them when
// the ticket is none.
void PlaybackEngine::releaseSubFrames(std::optional<std::uint64_t> ticket) {
  while (!heldSub_.empty() && (!ticket || heldSub_.front().afterTicket <= *ticket)) {
    HeldSubFrame& held = heldSub_.front();
    frames_.makeH264SubFrames(held.bytes.data(), static_cast<std::int32_t>(held.bytes.size()), held.show);
    noteForwardDecode(StreamId::Sub, held.at, held.isKey, held.dropped, held.show);
    spareSubBytes_.push_back(std::move(held.bytes));
    heldSub_.pop_front();
  }
}

// The file ended: the pictures still in the pipeline are shown, then it starts afresh.
// False when a command stopped it first: the pictures not shown come again when play goes
// on after the last one shown.
bool PlaybackEngine::finishPipeline() {
  pipelineOut_.clear();
  frames_.drainMainPipeline(pipelineOut_);
  pipelineDecoded_.reset();
  bool all = showPipelined();
  for (; all && !pipelineFrames_.empty(); pipelineFrames_.pop_front()) {
    all = showPipelinedFrame(pipelineFrames_.front(), std::nullopt);
  }
  pipelineFrames_.clear();
  if (all) releaseSubFrames(std::nullopt);
  return all;
}

std::optional<FramePosition>& PlaybackEngine::forwardDecoded(StreamId stream) {
  return pipelined_ && stream == StreamId::Main ? pipelineDecoded_ : lastDecoded_[stream];
}

SearchOutcome PlaybackEngine::findFrameOffset(PageFile& file, StreamId withType, FrameIndex& andFrameData,
                                              const std::optional<FramePosition>& before) {
  const SearchOutcome outcome = searchBack(file, withType, andFrameData, before);
  if (outcome == SearchOutcome::NoEarlierIFrame) reachEdge(Edge::Start, false);
  return outcome;
}

// The search itself, without ending playback: decoding ahead uses it too.
SearchOutcome PlaybackEngine::searchBack(PageFile& file, StreamId stream, FrameIndex& andFrameData,
                                         const std::optional<FramePosition>& before) {
  const std::int64_t remembered = file.offset();
  andFrameData.PFrame.clear();
  andFrameData.IFrame.reset();
  MarkerWindows windows;  // headerData, headerDataFrame
  Page page;
  // The step back reads the page 32,768 bytes before the offset, that is the page before
  // the one that ends at the offset.
  std::int64_t offset = before ? before->fileOffset + 2 * static_cast<std::int64_t>(PAGE_SIZE) : remembered;
  const std::size_t longest = longestGroup();

  for (;;) {
    // A damaged recording can hold gigabytes without a key frame: a stop or another
    // direction ends the search at the next page.
    if (!stillWanted()) {
      file.seek(remembered);
      return SearchOutcome::Interrupted;
    }
    const std::int64_t start = offset - 2 * static_cast<std::int64_t>(PAGE_SIZE);
    file.seek(start);
    // Reverse play never reads a recording's first page, unless the recording before it
    // goes on from there; a step back or forward play may.
    const bool belowBound =
        reading_ == Reading::Reverse && !neighbourBefore_ ? start <= lowerBound_ : start < lowerBound_;
    if (belowBound || !file.readPage(page.data())) {
      file.seek(remembered);
      return SearchOutcome::NoEarlierIFrame;
    }
    offset = file.offset();
    if (classifyPage(page.data()) != kindOf(stream)) continue;
    const bool limited = before && start == before->fileOffset;
    bool found = false;
    bool tooLong = false;
    scanBackward(page.data(), windows, [&](std::int32_t p, const MarkerWindows& w) {
      if (limited && p >= before->pageOffset) return true;
      switch (w.matchBackward()) {
        case Marker::IFrame:
          andFrameData.IFrame = FramePosition{start, p};
          found = true;
          return false;
        case Marker::PFrame:
          andFrameData.PFrame.push_back(FramePosition{start, p});
          tooLong = andFrameData.PFrame.size() > longest;
          return !tooLong;
        default: return true;
      }
    });
    if (found) {
      file.seek(remembered);
      return SearchOutcome::Found;
    }
    if (tooLong) {
      log::system("no {} key frame within {} frames before offset {}: the group is damaged", streamName(stream),
                  longest, remembered);
      andFrameData.PFrame.clear();
      andFrameData.PFrame.shrink_to_fit();
      file.seek(remembered);
      return SearchOutcome::NoEarlierIFrame;
    }
  }
}

PlaybackEngine::FrameRead PlaybackEngine::readFrameAt(PageFile& file, const FramePosition& at, PageKind wanted,
                                                      std::span<std::uint8_t> buffer, std::int32_t& length) {
  file.seek(at.fileOffset);
  MarkerWindows windows;
  std::int64_t held = 0;  // bytes of the frame so far; only the first buffer.size() are kept
  const std::int64_t longest = static_cast<std::int64_t>(buffer.size()) + 4;
  Page page;
  for (;;) {
    if (!stillWanted()) return FrameRead::Interrupted;
    const std::int64_t pageStart = file.offset();
    if (!file.readPage(page.data())) {
      // The last frame of the file ends with it.
      if (held <= 5) return FrameRead::FileEnded;
      if (held > static_cast<std::int64_t>(buffer.size())) return FrameRead::Overlong;
      length = static_cast<std::int32_t>(withoutPageFill(buffer.data(), held));
      return FrameRead::Complete;
    }
    if (classifyPage(page.data()) != wanted) continue;
    const std::uint8_t* data = page.data();
    std::size_t p = pageStart == at.fileOffset ? static_cast<std::size_t>(at.pageOffset) : 0;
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
      if (marker != Marker::None && held > 5) {
        const std::int64_t frameLength = held - (marker == Marker::Audio ? 3 : 4);
        if (frameLength > static_cast<std::int64_t>(buffer.size())) return FrameRead::Overlong;
        length = static_cast<std::int32_t>(frameLength);
        return FrameRead::Complete;
      }
      if (static_cast<std::uint64_t>(held) < buffer.size()) buffer[static_cast<std::size_t>(held)] = data[p];
      ++held;
    }
    // Whatever marker comes next, the frame cannot fit any more: no need to read on.
    if (held > longest) return FrameRead::Overlong;
  }
}

void PlaybackEngine::loadPreFrameWithFileTmp(PageFile& file, FrameIndex& startFrameDictionary,
                                             std::span<std::uint8_t> tmpData, StreamId stream) {
  if (!startFrameDictionary.IFrame) return;
  const std::int64_t remembered = file.offset();
  std::vector<FramePosition>& list = startFrameDictionary.PFrame;
  list.push_back(*startFrameDictionary.IFrame);  // latest P-frame, ..., earliest, I-frame
  const PageKind wanted = kindOf(stream);
  lastDecoded_[stream].reset();

  for (std::size_t n = list.size(); n > 0; --n) {
    log::system("frameCount = {}", n);
    std::int32_t length = 0;
    const FrameRead read = readFrameAt(file, list[n - 1], wanted, tmpData, length);
    if (read == FrameRead::FileEnded || read == FrameRead::Interrupted) break;
    if (read == FrameRead::Overlong) {
      log::system("{} frame longer than {} bytes dropped in reverse play", streamName(stream), tmpData.size());
    } else if (stream == StreamId::Main) {
      frames_.makeH264MainFrames(tmpData.data(), length, n == 1);
    } else {
      frames_.makeH264SubFrames(tmpData.data(), length, n == 1);
    }
    if (n == 1 && read == FrameRead::Complete) noteShown(stream, list[0]);
  }

  list.pop_back();
  if (!list.empty()) list.erase(list.begin());
  file.seek(remembered);
}

PlaybackEngine::Fill PlaybackEngine::fillGroup(PageFile& file, StreamId stream,
                                               const std::vector<FramePosition>& frames, bool showLast,
                                               bool evenIfTooLarge) {
  const FramePosition key = frames.front();
  std::size_t kept = 0;
  if (const GroupCache::Group* group = cache_.group(stream, key)) {
    while (kept < frames.size() && kept < group->frames.size() && group->frames[kept].position == frames[kept]) ++kept;
  }
  if (kept == frames.size()) {
    const GroupCache::Frame* last = cache_.find(stream, frames.back());
    if (showLast && last != nullptr && last->picture) {
      frames_.showKeptPicture(stream, *last->picture);
      noteShown(stream, frames.back());
    }
    return Fill::Done;
  }
  bool keeping = useCache_ && (kept > 0 || cache_.wouldFit(stream, frames.size()));
  if (!keeping && !evenIfTooLarge) return Fill::TooLarge;

  // Decoding goes on where the decoder stands when it holds the frame before the first
  // one needed; otherwise the key frame is decoded again first.
  // A frame decoded that way after a gap in what is kept is not kept.
  std::size_t from = 0;
  if (keeping && kept > 0 && lastDecoded_[stream] == frames[kept - 1]) {
    from = kept;
  } else if (frames.size() > 1 && lastDecoded_[stream] == frames[frames.size() - 2]) {
    from = frames.size() - 1;
    if (kept < from) keeping = false;
  }
  const std::int64_t remembered = file.offset();
  const std::span<std::uint8_t> buffer(scratch_.data(), frameBufferSize(stream));
  Fill outcome = Fill::Done;
  for (std::size_t i = from; i < frames.size(); ++i) {
    std::int32_t length = 0;
    const FrameRead read = readFrameAt(file, frames[i], kindOf(stream), buffer, length);
    if (read == FrameRead::FileEnded || read == FrameRead::Interrupted) {
      lastDecoded_[stream].reset();
      outcome = read == FrameRead::FileEnded ? Fill::FileEnded : Fill::Interrupted;
      break;
    }
    std::optional<KeptPicture> picture;
    if (read == FrameRead::Overlong) {
      log::system("{} frame longer than {} bytes dropped in reverse play", streamName(stream), buffer.size());
    } else {
      const PlaybackClock::TimePoint started = clock_.now();
      picture = frames_.makeH264FramesKeeping(stream, buffer.data(), length, showLast && i + 1 == frames.size());
      decodeTime_[stream] = (decodeTime_[stream] * 3 + (clock_.now() - started)) / 4;
    }
    lastDecoded_[stream] = frames[i];
    if (showLast && i + 1 == frames.size() && read == FrameRead::Complete) noteShown(stream, frames[i]);
    if (keeping && i >= kept) keeping = cache_.append(stream, key, GroupCache::Frame{frames[i], std::move(picture)});
  }
  file.seek(remembered);
  return outcome;
}

// Shows the P-frame at the front of the index and removes it there: from the cache, by
// decoding its group once into the cache, or, for a group too large for the cache, by
// rebuilding it alone.
void PlaybackEngine::showPFrame(PageFile& file, StreamId stream, FrameIndex& index, std::span<std::uint8_t> scratch) {
  if (useCache_) {
    if (const GroupCache::Frame* kept = cache_.find(stream, index.PFrame.front())) {
      if (kept->picture) {
        frames_.showKeptPicture(stream, *kept->picture);
        noteShown(stream, index.PFrame.front());
      }
      index.PFrame.erase(index.PFrame.begin());
      return;
    }
    if (fillGroup(file, stream, inFileOrder(index), true) != Fill::TooLarge) {
      index.PFrame.erase(index.PFrame.begin());
      return;
    }
  }
  loadPreFrameWithFileTmp(file, index, scratch, stream);
}

// One piece of work towards the group before the one reverse play shows, within the time
// left before the next picture is due: the search for that group, or one frame decoded
// into the cache. False when there is nothing to do or no time for it.
bool PlaybackEngine::prefetchOne(PlaybackClock::Duration remaining) {
  if (!useCache_ || reverseFile_ == nullptr) return false;
  for (const StreamId stream : {StreamId::Main, StreamId::Sub}) {
    const FrameIndex* current = reverseIndex_[stream];
    if (current == nullptr || !current->IFrame) continue;
    Prefetch& ahead = prefetch_[stream];
    if (ahead.forKey != current->IFrame) {
      if (remaining < SEARCH_AHEAD_SPARE) return false;
      ahead.forKey = current->IFrame;
      ahead.outcome = searchBack(*reverseFile_, stream, ahead.previous, current->IFrame);
      if (ahead.outcome == SearchOutcome::Interrupted) ahead.forKey.reset();
      return true;
    }
    if (ahead.outcome != SearchOutcome::Found) continue;
    std::vector<FramePosition> frames = inFileOrder(ahead.previous);
    std::size_t kept = 0;
    if (const GroupCache::Group* group = cache_.group(stream, frames.front())) kept = group->frames.size();
    if (kept >= frames.size()) continue;
    // Only one frame at a time, and without pushing the groups being shown out of the
    // cache.
    if (kept > 0 && lastDecoded_[stream] != frames[kept - 1]) continue;
    if (kept == 0) {
      std::size_t shownBytes = 0;
      for (const StreamId other : {StreamId::Main, StreamId::Sub}) {
        const FrameIndex* index = reverseIndex_[other];
        if (index == nullptr || !index->IFrame) continue;
        if (const GroupCache::Group* group = cache_.group(other, *index->IFrame)) shownBytes += group->bytes;
      }
      if (shownBytes + cache_.pictureBytes(stream) * frames.size() > cache_.capBytes()) continue;
    }
    if (remaining < decodeTime_[stream] * 3 / 2 + DECODE_AHEAD_SPARE) return false;
    frames.resize(kept + 1);
    fillGroup(*reverseFile_, stream, frames, false);
    return true;
  }
  return false;
}

void PlaybackEngine::backtrackVideo(PageFile& file) {
  // Reverse readings decode whole groups from their key frames; nothing is awaited.
  awaitMainKey_ = false;
  awaitSubKey_ = false;
  reading_ = Reading::Reverse;
  resumeAfterShown_ = false;
  t_.steps = 0;
  FrameIndex mainIndex;
  FrameIndex subIndex;
  if (findFrameOffset(file, StreamId::Main, mainIndex) == SearchOutcome::Interrupted) return;
  const SearchOutcome subFound =
      neighbourBefore_ ? searchBack(file, StreamId::Sub, subIndex, std::nullopt) : findFrameOffset(file, StreamId::Sub, subIndex);
  if (subFound == SearchOutcome::Interrupted) return;
  if (!mainIndex.IFrame || (!subIndex.IFrame && !neighbourBefore_)) {
    reachEdge(Edge::Start, false);
    return;
  }
  // What decoding ahead while pacing needs, for as long as this reading runs.
  struct Ahead {
    PlaybackEngine& engine;
    ~Ahead() {
      engine.reverseFile_ = nullptr;
      engine.reverseIndex_ = {};
      engine.prefetch_ = {};
    }
  } ahead{*this};
  reverseFile_ = &file;
  reverseIndex_.main = &mainIndex;
  reverseIndex_.sub = &subIndex;
  frameClock_ = carriedClock_.value_or(clock_.now());
  carriedClock_.reset();
  largestFrameRate_ = 0;
  ReverseState mainState(MAIN_FRAME_BUFFER_SIZE);
  ReverseState subState(SUB_FRAME_BUFFER_SIZE);
  Page page;

  while (t_.playVideo.load() && inReadingSet(Reading::Reverse) && !t_.seekPending() && edge_.edge == Edge::None) {
    const std::int64_t start = file.offset() - 2 * static_cast<std::int64_t>(PAGE_SIZE);
    if (neighbourBefore_ ? start < lowerBound_ : start <= lowerBound_) {
      reachEdge(Edge::Start, false);
      return;
    }
    file.seek(start);
    if (!file.readPage(page.data())) {
      t_.playVideo = false;
      return;
    }
    const std::uint8_t* data = page.data();
    switch (classifyPage(data)) {
      case PageKind::Main: {
        takeMainPage(data, PlayDirection::BackwardSkip, t_.backwordFPS, PlayDirection::Reverse);
        scanReverse(file, data, start, StreamId::Main, mainState, mainIndex);
        break;
      }
      case PageKind::Sub: {
        takeSubPage(data);
        scanReverse(file, data, start, StreamId::Sub, subState, subIndex);
        break;
      }
      case PageKind::Skipped: break;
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
            // Decoded already with its group: shown from the cache (the sub stream's key
            // frames are never shown).
            if (const GroupCache::Frame* kept = useCache_ ? cache_.find(stream, here) : nullptr) {
              if (isMain && kept->picture) {
                frames_.showKeptPicture(stream, *kept->picture);
                noteShown(StreamId::Main, here);
              }
            } else if (useCache_ && fillGroup(file, stream, {here}, isMain) != Fill::TooLarge) {
              // Read forwards to its end: the reverse buffer holds only what lies before
              // the first page read backwards, so the first frame a reverse reading meets
              // can be cut short, and a cut key frame spoils the next one decoded.
            } else {
              std::reverse(state.buffer.begin(), state.buffer.begin() + state.length);
              if (isMain) {
                frames_.makeH264MainFrames(state.buffer.data(), state.length, true);
                noteShown(StreamId::Main, here);
              } else {
                frames_.makeH264SubFrames(state.buffer.data(), state.length, false);
              }
              lastDecoded_[stream] = here;
            }
          }
          if (skipping) countDown(t_.backwordFPS);
          // Reverse play is done with this group: its pictures make room for the groups
          // before it, so the decoder's picture memory stays at a few groups.
          if (useCache_) cache_.drop(stream, here);
          // The previous group, from the frames before this I-frame on. With a recording
          // before this one, only the main stream's start is the edge: the sub stream's
          // first group can lie pages before the main stream's, whose pictures still come.
          const bool subFollows = !isMain && neighbourBefore_;
          const SearchOutcome outcome =
              subFollows ? searchBack(file, stream, index, here) : findFrameOffset(file, stream, index, here);
          if (outcome == SearchOutcome::Interrupted) return false;
          if (!index.IFrame && !subFollows) {
            reachEdge(Edge::Start, false);
            return false;
          }
          if (isMain) {
            if (t_.backwordFPS.load() > 0) {
              frameClock_ = clock_.now();
            } else if (!pace(Reading::Reverse)) {
              return false;
            }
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
            if (atIndex) showPFrame(file, stream, index, state.buffer);
          } else {
            if (atIndex) index.PFrame.erase(index.PFrame.begin());
            if (isMain) countDown(t_.backwordFPS);
          }
          if (isMain) {
            if (t_.backwordFPS.load() > 0) {
              frameClock_ = clock_.now();
            } else if (!pace(Reading::Reverse)) {
              return false;
            }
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

      case Marker::None: state.store(byte); return true;
    }
    return true;
  });
}

// The first frame marker of the stream after position `after` (a frame's own marker, or
// {page start, -1} for anything from that page on). None at the end of the file, or when
// more bytes than the longest frame pass without one.
std::optional<FramePosition> PlaybackEngine::nextFrameAfter(PageFile& file, StreamId stream, const FramePosition& after,
                                                            bool& isKey) {
  const std::int64_t remembered = file.offset();
  file.seek(after.fileOffset);
  MarkerWindows windows;
  std::array<FramePosition, 5> seen{};  // where the bytes in the 5-byte window lie
  std::size_t count = 0;
  std::size_t scanned = 0;
  const std::size_t longest = frameBufferSize(stream) + PAGE_DATA_SIZE;
  Page page;
  std::optional<FramePosition> found;
  while (!found && scanned <= longest && stillWanted()) {
    const std::int64_t pageStart = file.offset();
    if (!file.readPage(page.data())) break;
    if (classifyPage(page.data()) != kindOf(stream)) continue;
    std::size_t p = pageStart == after.fileOffset ? static_cast<std::size_t>(after.pageOffset + 1) : 0;
    for (; p < PAGE_DATA_SIZE; ++p, ++scanned) {
      windows.pushBack(page[p]);
      seen[count++ % seen.size()] = FramePosition{pageStart, static_cast<std::int32_t>(p)};
      const Marker marker = windows.matchForward();
      if (marker == Marker::IFrame || marker == Marker::PFrame) {
        found = seen[count % seen.size()];  // the oldest of the five: the marker's first byte
        isKey = marker == Marker::IFrame;
        break;
      }
    }
  }
  file.seek(remembered);
  return found;
}

bool PlaybackEngine::stepStream(PageFile& file, StreamId stream, StepDirection direction) {
  std::vector<FramePosition> frames;
  FrameIndex index;
  if (direction == StepDirection::Forward) {
    bool isKey = false;
    const FramePosition from = shown_[stream].value_or(FramePosition{file.offset(), -1});
    const std::optional<FramePosition> next = nextFrameAfter(file, stream, from, isKey);
    if (!next) return false;
    if (!isKey) {
      // The frames of its group before it: decoded already when the decoder stands there.
      if (searchBack(file, stream, index, next) != SearchOutcome::Found) return false;
      frames = inFileOrder(index);
    }
    frames.push_back(*next);
  } else {
    if (!shown_[stream]) return false;
    // The frame before the one shown, and its group up to it; none before the first.
    if (searchBack(file, stream, index, shown_[stream]) != SearchOutcome::Found) return false;
    frames = inFileOrder(index);
  }
  const std::optional<FramePosition> before = shown_[stream];
  fillGroup(file, stream, frames, true, true);
  return shown_[stream] != before;
}

// Forward play resumes wherever reverse play, frame steps or a pause left the file, and
// its first frame of each stream is usually a P-frame whose reference pictures the
// decoder no longer holds (it last decoded another group, or frames were passed over).
// Each stream's group is decoded up to the frame before that one first, unseen, unless
// the decoder stands there already; a stream that waits for a key frame needs nothing.
void PlaybackEngine::primeForward(PageFile& file) {
  const Reading was = reading_;
  reading_ = Reading::Forward;
  for (const StreamId stream : {StreamId::Main, StreamId::Sub}) {
    if (stream == StreamId::Main ? awaitMainKey_ : awaitSubKey_) {
      forwardDecoded(stream).reset();
      continue;
    }
    bool isKey = false;
    const std::optional<FramePosition> first =
        nextFrameAfter(file, stream, passUpTo_[stream].value_or(FramePosition{file.offset(), -1}), isKey);
    if (!first || isKey) continue;  // a key frame refers to nothing before it
    FrameIndex group;
    if (searchBack(file, stream, group, first) != SearchOutcome::Found ||
        !primeGroup(file, stream, inFileOrder(group))) {
      forwardDecoded(stream).reset();  // decoded as it comes, as without a reference
    }
  }
  reading_ = was;
}

// Decodes frames (a group's key frame and P-frames in file order) for the reference
// pictures they leave, going on after the last one decoded when it is among them. True
// when the decoder then holds the last of them.
bool PlaybackEngine::primeGroup(PageFile& file, StreamId stream, const std::vector<FramePosition>& frames) {
  std::size_t from = 0;
  if (forwardDecoded(stream)) {
    const auto at = std::find(frames.begin(), frames.end(), *forwardDecoded(stream));
    if (at != frames.end()) from = static_cast<std::size_t>(at - frames.begin()) + 1;
  }
  const std::int64_t remembered = file.offset();
  const std::span<std::uint8_t> buffer(scratch_.data(), frameBufferSize(stream));
  bool complete = true;
  for (std::size_t i = from; i < frames.size(); ++i) {
    std::int32_t length = 0;
    const FrameRead read = readFrameAt(file, frames[i], kindOf(stream), buffer, length);
    if (read == FrameRead::FileEnded || read == FrameRead::Interrupted) {
      complete = false;
      break;
    }
    if (read == FrameRead::Overlong) {
      log::system("{} frame longer than {} bytes dropped before forward play", streamName(stream), buffer.size());
    } else {
      if (pipelined_ && stream == StreamId::Main) {
        // Its picture comes out with no ticket forward play waits for.
        pipelineOut_.clear();
        frames_.decodeMainPipelined(buffer.data(), length, 0, pipelineOut_);
      } else {
        frames_.primeH264Frame(stream, buffer.data(), length);
      }
    }
    forwardDecoded(stream) = frames[i];
  }
  file.seek(remembered);
  return complete;
}

void PlaybackEngine::stepFrames(PageFile& file) {
  reading_ = Reading::Step;
  while (stillWanted()) {
    std::int32_t pending = t_.steps.load();
    if (pending == 0) break;
    const std::int32_t one = pending > 0 ? 1 : -1;
    if (!t_.steps.compare_exchange_strong(pending, pending - one)) continue;
    const StepDirection direction = one > 0 ? StepDirection::Forward : StepDirection::Back;
    const bool moved = stepStream(file, StreamId::Main, direction);
    stepStream(file, StreamId::Sub, direction);
    if (moved) {
      // Reverse play goes on from the page after the picture shown, play from the frame
      // after it.
      file.seek(shown_.main->fileOffset + static_cast<std::int64_t>(PAGE_SIZE));
      resumeAfterShown_ = true;
    } else if (stillWanted()) {
      // Past the last or the first picture: the step is the recording beyond's to take.
      reachEdge(direction == StepDirection::Forward ? Edge::End : Edge::Start, true);
      if (edge_.edge != Edge::None) break;
    }
  }
  reading_ = Reading::Reverse;
}

void PlaybackEngine::showEdgeFrames(PageFile& file, Edge enteredAt) {
  const Reading was = reading_;
  reading_ = Reading::Step;
  if (enteredAt == Edge::End) {
    // The first key frame of each stream.
    file.seek(lowerBound_);
    mainKeyFrom_ = FramePosition{};
    subKeyFrom_ = FramePosition{};
    showKeyFrames(file, true);
  } else {
    // The last frame of each stream, with its group before it.
    const std::int64_t lastPage = file.pagesEnd() - static_cast<std::int64_t>(PAGE_SIZE);
    for (const StreamId stream : {StreamId::Main, StreamId::Sub}) {
      FrameIndex index;
      const FramePosition end{lastPage, static_cast<std::int32_t>(PAGE_DATA_SIZE)};
      if (lastPage < lowerBound_ || searchBack(file, stream, index, end) != SearchOutcome::Found) continue;
      fillGroup(file, stream, inFileOrder(index), true, true);
    }
  }
  if (shown_.main) {
    file.seek(shown_.main->fileOffset + static_cast<std::int64_t>(PAGE_SIZE));
    resumeAfterShown_ = true;
  }
  reading_ = was;
}

}  // namespace q58::player
