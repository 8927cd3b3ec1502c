#pragma once
// Readings: ForwardReading plays through the pipeline once ForwardPriming has readied the
// decoders; ReverseReading plays back from the group cache; StepSeekReading takes seeks and
// frame steps; CrossingReading shows the edge pictures of a trip member entered paused.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "player/CrossingReading.h"
#include "player/ForwardPriming.h"
#include "player/ForwardReading.h"
#include "player/GroupReader.h"
#include "player/PageFile.h"
#include "player/PlaybackContext.h"
#include "player/ReverseReading.h"
#include "player/StepSeekReading.h"

namespace q58::player {

struct RecordingIndex;
struct SeekPoint;

// The readings of one open file: forwards (playVideo) and backwards (backtrackVideo),
// each until the direction leaves its set, playback stops, or the file's end or start is
// reached. Pacing sleeps in short slices and gives up as soon as a command changes the
// direction or stops playback, so no command waits long for it. The engine keeps what
// runs and the direction, and hands the file to the reading in charge; the readings share
// one PlaybackContext.
// Thread: the playback thread; the transport is shared as Transport says.
class PlaybackEngine {
 public:
  using Edge = player::Edge;
  using EdgeReached = player::EdgeReached;

  struct Config {
    Transport& transport;
    FrameSink& frames;
    telemetry::TelemetryPairHolder& telemetry;
    PlaybackClock& clock;
    // With an index (perhaps still being built), the readings publish the number of the
    // main frame they reach once it is built.
    const IndexBuilder* index = nullptr;
    PlaybackPosition* position = nullptr;
    std::size_t groupCacheBytes = DEFAULT_GROUP_CACHE_BYTES;  // 0: rebuild each picture
  };

  // A group with more frames than this many seconds' worth is taken as damaged.
  static constexpr int LONGEST_GROUP_SECONDS = PlaybackContext::LONGEST_GROUP_SECONDS;

  // Longest single sleep while pacing.
  static constexpr std::chrono::milliseconds PACING_SLICE = PlaybackContext::PACING_SLICE;

  // How often a paused reading with no step asked for looks at the direction again.
  static constexpr std::chrono::milliseconds PAUSE_POLL{10};

  PlaybackEngine(Config config, FileKind kind);
  PlaybackEngine(const PlaybackEngine&) = delete;
  PlaybackEngine& operator=(const PlaybackEngine&) = delete;

  // One turn of the transport: hands the file to the reading the direction puts in
  // charge (reverse play, forward play, or the steps asked for while paused), which reads
  // until the direction or playback changes; paused with no step asked for, waits
  // PAUSE_POLL.
  void readOnce(PageFile& file);

  // Forward reading from the file's offset (a recording file from its lead-in's end at
  // the earliest), with fresh frame assemblers. Sets playVideo false at the end of file.
  void playVideo(PageFile& file);

  // Reverse reading from the page before the file's offset. Sets playVideo false when
  // the start of the recording is reached or no earlier I-frame exists.
  void backtrackVideo(PageFile& file);

  // Searches backwards, from the page before the file's offset, for the nearest I-frame of
  // the stream withType and the P-frames before reaching it, into andFrameData. With
  // `before`, the search begins in the page holding that position and takes only markers
  // that lie before it. The file's offset is kept. No I-frame before the lower bound, or
  // more P-frames than LONGEST_GROUP_SECONDS of frames: andFrameData has none and
  // playVideo becomes false. Playback stopping or the direction leaving the
  // reading ends the search at the next page, with no I-frame and playVideo unchanged.
  SearchOutcome findFrameOffset(PageFile& file, StreamId withType, FrameIndex& andFrameData,
                                const std::optional<FramePosition>& before = std::nullopt);

  // Rebuilds the latest P-frame of the index (or its I-frame when no P-frame is left) by
  // decoding the group from its I-frame, showing only that frame, then removes it from
  // the index. tmpData is the scratch buffer; a frame longer than it is dropped. Ends
  // without showing when the file ends first, or when playback stops or the direction
  // leaves the reading. The file's offset is kept.
  void loadPreFrameWithFileTmp(PageFile& file, FrameIndex& startFrameDictionary, std::span<std::uint8_t> tmpData,
                               StreamId stream);

  // Moves the reading to the key frame of point. A paused or reverse reading shows that
  // key frame (both streams) at once; a forward reading shows it as its first picture.
  void seekTo(PageFile& file, const SeekPoint& point);

  // Moves the reading to the main picture at `main` (and the sub one at `sub`) itself,
  // for a time before the first key frame of a recording that goes on from the one
  // before: each is shown at once, decoded from the key frame before it, and the
  // direction goes on from there.
  void seekToFrame(PageFile& file, const FramePosition& main, const std::optional<FramePosition>& sub);

  // Takes the frame steps asked for in the transport while paused, one at a time: each
  // shows the next or the previous picture of both streams, the main one first, from the
  // cache when it holds them. A step beyond the first or the last picture of a stream
  // leaves that stream's picture. Afterwards forward play resumes at the page after the
  // one holding the main picture shown.
  void stepFrames(PageFile& file);

  // Where the picture each stream shows last begins; none before the first.
  std::optional<FramePosition> shownFrame(StreamId stream) const { return context_.shown[stream]; }

  // Whether recordings come before and after this one: a reading that reaches such an
  // edge stops there for takeEdge() instead of ending playback.
  void setNeighbours(bool before, bool after) {
    context_.neighbourBefore = before;
    context_.neighbourAfter = after;
  }
  // The edge the last reading stopped at, once; none when it stopped otherwise.
  EdgeReached takeEdge() { return std::exchange(context_.edge, EdgeReached{}); }
  // When the last picture was due, and the clock the next reading paces on from, so that
  // the first picture after an edge comes one interval after the last one before it.
  PlaybackClock::TimePoint frameClock() const { return context_.frameClock; }
  void continueClockFrom(PlaybackClock::TimePoint due) { context_.carriedClock = due; }
  // Entering this recording across an edge while paused: shows the first pictures of both
  // streams (entered at its start, from the recording before) or the last ones (entered
  // at its end, from the one after). Play then goes on after them.
  void showEdgeFrames(PageFile& file, Edge enteredAt);

  std::int64_t lowerBound() const { return context_.lowerBound; }
  const GroupCache& groupCache() const { return context_.cache; }

 private:
  PlaybackContext context_;
  GroupReader groups_;
  ForwardPriming priming_;
  ForwardReading forward_;
  ReverseReading reverse_;
  StepSeekReading stepSeek_;
  CrossingReading crossing_;
};

}  // namespace q58::player
