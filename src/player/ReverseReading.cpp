#include "player/ReverseReading.h"

#include <algorithm>
#include <array>

#include "platform/Log.h"

namespace q58::player {

namespace {

using Page = std::array<std::uint8_t, PAGE_SIZE>;

// Time to spare before searching for the previous group while pacing: the search reads
// one group's pages backwards.
constexpr std::chrono::milliseconds SEARCH_AHEAD_SPARE{6};
// Margin kept over the expected decoding time when decoding ahead while pacing.
constexpr std::chrono::milliseconds DECODE_AHEAD_SPARE{2};

}  // namespace

// The reverse reading of one stream: its windows and the reverse buffer, which holds
// the bytes in the order the backward scan meets them (last file byte first).
struct ReverseReading::ReverseState {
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

SearchOutcome ReverseReading::findFrameOffset(PageFile& file, StreamId withType, FrameIndex& andFrameData,
                                              const std::optional<FramePosition>& before) {
  const SearchOutcome outcome = groups_.searchBack(file, withType, andFrameData, before);
  if (outcome == SearchOutcome::NoEarlierIFrame) c_.reachEdge(Edge::Start, false);
  return outcome;
}

void ReverseReading::loadPreFrameWithFileTmp(PageFile& file, FrameIndex& startFrameDictionary,
                                             std::span<std::uint8_t> tmpData, StreamId stream) {
  if (!startFrameDictionary.IFrame) return;
  const std::int64_t remembered = file.offset();
  std::vector<FramePosition>& list = startFrameDictionary.PFrame;
  list.push_back(*startFrameDictionary.IFrame);  // latest P-frame, ..., earliest, I-frame
  const PageKind wanted = kindOf(stream);
  c_.lastDecoded[stream].reset();

  for (std::size_t n = list.size(); n > 0; --n) {
    log::system("frameCount = {}", n);
    std::int32_t length = 0;
    const GroupReader::FrameRead read = groups_.readFrameAt(file, list[n - 1], wanted, tmpData, length);
    if (read == GroupReader::FrameRead::FileEnded || read == GroupReader::FrameRead::Interrupted) break;
    if (read == GroupReader::FrameRead::Overlong) {
      log::system("{} frame longer than {} bytes dropped in reverse play", streamName(stream), tmpData.size());
    } else if (stream == StreamId::Main) {
      c_.frames.makeH264MainFrames(tmpData.data(), length, n == 1);
    } else {
      c_.frames.makeH264SubFrames(tmpData.data(), length, n == 1);
    }
    if (n == 1 && read == GroupReader::FrameRead::Complete) c_.noteShown(stream, list[0]);
  }

  list.pop_back();
  if (!list.empty()) list.erase(list.begin());
  file.seek(remembered);
}

// Shows the P-frame at the front of the index and removes it there: from the cache, by
// decoding its group once into the cache, or, for a group too large for the cache, by
// rebuilding it alone.
void ReverseReading::showPFrame(PageFile& file, StreamId stream, FrameIndex& index, std::span<std::uint8_t> scratch) {
  if (c_.useCache) {
    if (const GroupCache::Frame* kept = c_.cache.find(stream, index.PFrame.front())) {
      if (kept->picture) {
        c_.frames.showKeptPicture(stream, *kept->picture);
        c_.noteShown(stream, index.PFrame.front());
      }
      index.PFrame.erase(index.PFrame.begin());
      return;
    }
    if (groups_.fillGroup(file, stream, inFileOrder(index), true) != GroupReader::Fill::TooLarge) {
      index.PFrame.erase(index.PFrame.begin());
      return;
    }
  }
  loadPreFrameWithFileTmp(file, index, scratch, stream);
}

// One piece of work towards the group before the one reverse play shows, within the time
// left before the next picture is due: the search for that group, or one frame decoded
// into the cache. False when there is nothing to do or no time for it.
bool ReverseReading::doOne(PlaybackClock::Duration remaining) {
  if (!c_.useCache || reverseFile_ == nullptr) return false;
  for (const StreamId stream : {StreamId::Main, StreamId::Sub}) {
    const FrameIndex* current = reverseIndex_[stream];
    if (current == nullptr || !current->IFrame) continue;
    Prefetch& ahead = prefetch_[stream];
    if (ahead.forKey != current->IFrame) {
      if (remaining < SEARCH_AHEAD_SPARE) return false;
      ahead.forKey = current->IFrame;
      ahead.outcome = groups_.searchBack(*reverseFile_, stream, ahead.previous, current->IFrame);
      if (ahead.outcome == SearchOutcome::Interrupted) ahead.forKey.reset();
      return true;
    }
    if (ahead.outcome != SearchOutcome::Found) continue;
    std::vector<FramePosition> frames = inFileOrder(ahead.previous);
    std::size_t kept = 0;
    if (const GroupCache::Group* group = c_.cache.group(stream, frames.front())) kept = group->frames.size();
    if (kept >= frames.size()) continue;
    // Only one frame at a time, and without pushing the groups being shown out of the
    // cache.
    if (kept > 0 && c_.lastDecoded[stream] != frames[kept - 1]) continue;
    if (kept == 0) {
      std::size_t shownBytes = 0;
      for (const StreamId other : {StreamId::Main, StreamId::Sub}) {
        const FrameIndex* index = reverseIndex_[other];
        if (index == nullptr || !index->IFrame) continue;
        if (const GroupCache::Group* group = c_.cache.group(other, *index->IFrame)) shownBytes += group->bytes;
      }
      if (shownBytes + c_.cache.pictureBytes(stream) * frames.size() > c_.cache.capBytes()) continue;
    }
    if (remaining < c_.decodeTime[stream] * 3 / 2 + DECODE_AHEAD_SPARE) return false;
    frames.resize(kept + 1);
    groups_.fillGroup(*reverseFile_, stream, frames, false);
    return true;
  }
  return false;
}

void ReverseReading::play(PageFile& file) {
  // Reverse readings decode whole groups from their key frames; nothing is awaited.
  c_.awaitMainKey = false;
  c_.awaitSubKey = false;
  c_.reading = Reading::Reverse;
  c_.resumeAfterShown = false;
  c_.t.steps = 0;
  FrameIndex mainIndex;
  FrameIndex subIndex;
  if (findFrameOffset(file, StreamId::Main, mainIndex) == SearchOutcome::Interrupted) return;
  const SearchOutcome subFound = c_.neighbourBefore ? groups_.searchBack(file, StreamId::Sub, subIndex, std::nullopt)
                                                    : findFrameOffset(file, StreamId::Sub, subIndex);
  if (subFound == SearchOutcome::Interrupted) return;
  if (!mainIndex.IFrame || (!subIndex.IFrame && !c_.neighbourBefore)) {
    c_.reachEdge(Edge::Start, false);
    return;
  }
  // What decoding ahead while pacing needs, for as long as this reading runs.
  struct Ahead {
    ReverseReading& reading;
    ~Ahead() {
      reading.reverseFile_ = nullptr;
      reading.reverseIndex_ = {};
      reading.prefetch_ = {};
    }
  } ahead{*this};
  reverseFile_ = &file;
  reverseIndex_.main = &mainIndex;
  reverseIndex_.sub = &subIndex;
  c_.frameClock = c_.carriedClock.value_or(c_.clock.now());
  c_.carriedClock.reset();
  c_.largestFrameRate = 0;
  ReverseState mainState(MAIN_FRAME_BUFFER_SIZE);
  ReverseState subState(SUB_FRAME_BUFFER_SIZE);
  Page page;

  while (c_.t.playVideo.load() && c_.inReadingSet(Reading::Reverse) && !c_.t.seekPending() &&
         c_.edge.edge == Edge::None) {
    const std::int64_t start = file.offset() - 2 * static_cast<std::int64_t>(PAGE_SIZE);
    if (c_.neighbourBefore ? start < c_.lowerBound : start <= c_.lowerBound) {
      c_.reachEdge(Edge::Start, false);
      return;
    }
    file.seek(start);
    if (!file.readPage(page.data())) {
      c_.t.playVideo = false;
      return;
    }
    const std::uint8_t* data = page.data();
    switch (classifyPage(data)) {
      case PageKind::Main: {
        // Going back, the panel follows the pictures as going forward does.
        c_.telemetry.update(subTableOf(data));
        c_.takeMainPage(data, PlayDirection::BackwardSkip, c_.t.backwordFPS, PlayDirection::Reverse);
        scanReverse(file, data, start, StreamId::Main, mainState, mainIndex);
        break;
      }
      case PageKind::Sub: {
        c_.takeSubPage(data);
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

// After a main picture: waits until the one before it is due, or, while a backward skip
// passes pictures over unseen, restarts the clock there. False when a command interrupted.
bool ReverseReading::paceBack() {
  if (c_.t.backwordFPS.load() > 0) {
    c_.frameClock = c_.clock.now();
    return true;
  }
  return c_.pace(Reading::Reverse, this);
}

// One page's backward scan for one stream. Returns false when the scan ended early
// (playback ends, or a command interrupted the pacing).
bool ReverseReading::scanReverse(PageFile& file, const std::uint8_t* data, std::int64_t pageStart, StreamId stream,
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
          const std::int32_t skip = c_.t.backwordFPS.load();
          const bool decodeIt = skip <= 0;
          const bool skipping = isMain && skip > 0;
          if (state.overflowed) {
            ++state.dropped;
            log::system("{} frame longer than {} bytes dropped in reverse play", isMain ? "main" : "sub",
                        state.buffer.size());
          } else if (decodeIt) {
            // Decoded already with its group: shown from the cache (the sub stream's key
            // frames are never shown).
            if (const GroupCache::Frame* kept = c_.useCache ? c_.cache.find(stream, here) : nullptr) {
              if (isMain && kept->picture) {
                c_.frames.showKeptPicture(stream, *kept->picture);
                c_.noteShown(StreamId::Main, here);
              }
            } else if (c_.useCache && groups_.fillGroup(file, stream, {here}, isMain) != GroupReader::Fill::TooLarge) {
              // Read forwards to its end: the reverse buffer holds only what lies before
              // the first page read backwards, so the first frame a reverse reading meets
              // can be cut short, and a cut key frame spoils the next one decoded.
            } else {
              std::reverse(state.buffer.begin(), state.buffer.begin() + state.length);
              if (isMain) {
                c_.frames.makeH264MainFrames(state.buffer.data(), state.length, true);
                c_.noteShown(StreamId::Main, here);
              } else {
                c_.frames.makeH264SubFrames(state.buffer.data(), state.length, false);
              }
              c_.lastDecoded[stream] = here;
            }
          }
          if (skipping) countDown(c_.t.backwordFPS);
          // Reverse play is done with this group: its pictures make room for the groups
          // before it, so the decoder's picture memory stays at a few groups.
          if (c_.useCache) c_.cache.drop(stream, here);
          // The previous group, from the frames before this I-frame on. With a recording
          // before this one, only the main stream's start is the edge: the sub stream's
          // first group can lie pages before the main stream's, whose pictures still come.
          const bool subFollows = !isMain && c_.neighbourBefore;
          const SearchOutcome outcome =
              subFollows ? groups_.searchBack(file, stream, index, here) : findFrameOffset(file, stream, index, here);
          if (outcome == SearchOutcome::Interrupted) return false;
          if (!index.IFrame && !subFollows) {
            c_.reachEdge(Edge::Start, false);
            return false;
          }
          if (isMain && !paceBack()) return false;
        }
        state.restart();
        state.store(byte);
        return true;
      }

      case Marker::PFrame: {
        if (state.length > 0) {
          dropLaterFrames(index, here);
          const bool atIndex = !index.PFrame.empty() && index.PFrame.front() == here;
          if (c_.t.backwordFPS.load() <= 0) {
            if (atIndex) showPFrame(file, stream, index, state.buffer);
          } else {
            if (atIndex) index.PFrame.erase(index.PFrame.begin());
            if (isMain) countDown(c_.t.backwordFPS);
          }
          if (isMain && !paceBack()) return false;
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

}  // namespace q58::player
