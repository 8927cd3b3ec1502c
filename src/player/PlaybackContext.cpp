#include "player/PlaybackContext.h"

#include <algorithm>

#include "player/RecordingIndex.h"

namespace q58::player {

PlaybackContext::PlaybackContext(Transport& transport, FrameSink& frameSink, telemetry::TelemetryPairHolder& pair,
                                 PlaybackClock& playbackClock, const IndexBuilder* indexBuilder,
                                 PlaybackPosition* playbackPosition, std::size_t groupCacheBytes, FileKind fileKind)
    : t(transport),
      frames(frameSink),
      telemetry(pair),
      clock(playbackClock),
      kind(fileKind),
      lowerBound(firstPageOffset(fileKind)),
      index(indexBuilder),
      position(playbackPosition),
      cache(groupCacheBytes),
      useCache(groupCacheBytes > 0 && frameSink.keepsPictures()),
      scratch(MAIN_FRAME_BUFFER_SIZE),
      pipelined(frameSink.decodesPipelined()) {
  // The decoders outlive an engine: what the pipeline holds is another reading's, with
  // tickets that would be taken for this one's.
  if (pipelined) frames.flushMainPipeline();
}

void countDown(std::atomic<std::int32_t>& counter) {
  std::int32_t value = counter.load();
  while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
  }
}

std::vector<FramePosition> inFileOrder(const FrameIndex& index) {
  std::vector<FramePosition> frames{*index.IFrame};
  frames.insert(frames.end(), index.PFrame.rbegin(), index.PFrame.rend());
  return frames;
}

bool PlaybackContext::inReadingSet(Reading which) const {
  const PlayDirection direction = t.playDirect.load();
  switch (which) {
    case Reading::Forward: return direction == PlayDirection::Play || direction == PlayDirection::ForwardSkip;
    case Reading::Reverse: return direction == PlayDirection::BackwardSkip || direction == PlayDirection::Reverse;
    case Reading::Step: return direction == PlayDirection::Pause;
  }
  return false;
}

bool PlaybackContext::stillWanted() const { return t.playVideo.load() && inReadingSet(reading) && !t.seekPending(); }

std::size_t PlaybackContext::longestGroup() const {
  return static_cast<std::size_t>(LONGEST_GROUP_SECONDS) * static_cast<std::size_t>(std::max(largestFrameRate, 30));
}

// No pacing while the frame rate is unknown or the rate is not positive.
bool PlaybackContext::pace(Reading which, PacingWork* meanwhile) {
  using Seconds = std::chrono::duration<double>;
  for (;;) {
    const double rate = t.rate.load();
    if (largestFrameRate <= 0 || !(rate > 0.0)) {
      frameClock = clock.now();
      return true;
    }
    if (!t.playVideo.load() || !inReadingSet(which) || t.seekPending()) return false;
    const Seconds interval(1.0 / (largestFrameRate * rate));
    const PlaybackClock::TimePoint now = clock.now();
    const Seconds elapsed = now - frameClock;
    if (elapsed >= interval) {
      // The next frame is due one interval after this one was due, so that waking a little
      // late does not slow the whole reading down; after a longer hold-up (slow decoding,
      // a command) the intervals count from now again.
      frameClock =
          elapsed < 2 * interval ? frameClock + std::chrono::duration_cast<PlaybackClock::Duration>(interval) : now;
      return true;
    }
    // The reading does work of its own while it waits: reverse play decodes the group
    // before the one it shows.
    const auto remaining = std::chrono::duration_cast<PlaybackClock::Duration>(interval - elapsed);
    if (meanwhile != nullptr && meanwhile->doOne(remaining)) continue;
    const Seconds slice = std::min<Seconds>(interval - elapsed, PACING_SLICE);
    clock.sleepFor(std::chrono::duration_cast<PlaybackClock::Duration>(slice) + PlaybackClock::Duration(1));
  }
}

void PlaybackContext::takeMainPage(const std::uint8_t* page, std::optional<PlayDirection> skip,
                                   std::atomic<std::int32_t>& skipCount, PlayDirection then) {
  if (const auto size = pictureSizeForCode(resolutionCodeOf(page))) {
    frames.setMainAvCodecContextWidth(size->width, size->height);
  }
  largestFrameRate = std::max<int>(largestFrameRate, frameRateOf(page));
  if (skip && t.playDirect.load() == *skip) {
    skipCount += largestFrameRate;
    // Only while the skip is still asked for: a command given meanwhile is not lost.
    t.playDirect.compare_exchange_strong(*skip, then);
  }
}

void PlaybackContext::takeSubPage(const std::uint8_t* page) {
  if (const auto size = pictureSizeForCode(resolutionCodeOf(page))) {
    frames.setSubAvCodecContextWidth(size->width, size->height);
  }
}

void PlaybackContext::publishFrame(std::int64_t number) {
  if (!position) return;
  position->unnumbered = -1;
  position->frame = number;
}

void PlaybackContext::noteShown(StreamId stream, const FramePosition& at) {
  shown[stream] = at;
  if (stream != StreamId::Main || index == nullptr || position == nullptr) return;
  if (const RecordingIndex* built = index->ready()) {
    publishFrame(built->mainNumberOf(at));
    return;
  }
  // Numbered when the index is built; and now, should it have been built meanwhile.
  position->unnumbered = at.fileOffset + at.pageOffset;
  if (const RecordingIndex* built = index->ready()) position->numberWaiting(*built);
}

void PlaybackContext::reachEdge(Edge at, bool byStep) {
  if ((at == Edge::End && neighbourAfter) || (at == Edge::Start && neighbourBefore)) {
    edge = EdgeReached{at, byStep};
  } else if (!byStep) {
    t.playVideo = false;
  }
}

std::optional<FramePosition>& PlaybackContext::forwardDecoded(StreamId stream) {
  return pipelined && stream == StreamId::Main ? pipelineDecoded : lastDecoded[stream];
}

}  // namespace q58::player
