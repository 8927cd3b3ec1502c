#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "player/FrameAssembler.h"
#include "player/FrameDecoder.h"
#include "player/GroupCache.h"
#include "player/PageFormat.h"
#include "player/PlaybackClock.h"
#include "telemetry/RawTelemetry.h"

namespace q58::player {

// Transport directions. The values are the documented direction codes, kept as such.
enum class PlayDirection : std::int32_t {
  BackwardSkip = 1,  // go back about one second, then reverse
  Reverse = 2,
  Pause = 3,
  Play = 4,
  ForwardSkip = 5,  // go ahead about one second, then play
};

// Which way a frame step taken while paused goes.
enum class StepDirection { Back, Forward };

// The transport state shared by the thread that gives commands (the connection queue or
// the main thread) and the playback thread. Every field is read and written whole.
// The field names are the transport's documented ones, spelling included (forwordFPS).
struct Transport {
  std::atomic<bool> playVideo{false};
  std::atomic<PlayDirection> playDirect{PlayDirection::Play};
  std::atomic<double> rate{1.0};
  std::atomic<std::int32_t> forwordFPS{0};   // main frames to decode unseen (forward skip)
  std::atomic<std::int32_t> backwordFPS{0};  // main frames to pass over in reverse (backward skip)
  // Seconds a seek asks for, taken up by the playback thread at a page boundary; negative
  // when none is pending.
  std::atomic<double> seekTo{-1.0};
  bool seekPending() const { return seekTo.load() >= 0.0; }
  // Frame steps asked for while paused and not taken yet: one a step forward, minus one a
  // step back.
  std::atomic<std::int32_t> steps{0};
};

class IndexBuilder;
struct PlaybackPosition;

// Memory for decoded pictures kept by reverse play and frame steps, by default: room for
// four groups of a 1280x720 and a 640x480 stream with a key frame every 30 frames.
inline constexpr std::size_t DEFAULT_GROUP_CACHE_BYTES = std::size_t{256} << 20;

// How the backward search for a group ended.
enum class SearchOutcome {
  Found,            // the index has the group's I-frame
  NoEarlierIFrame,  // none before the lower bound, or the group is too long to be sound
  Interrupted,      // playback stopped or the direction changed while searching
};

// The frames of one group found by a backward search: its I-frame and the P-frames
// between the search's start and it, nearest (latest) first.
struct FrameIndex {
  std::optional<FramePosition> IFrame;
  std::vector<FramePosition> PFrame;
};

// Where a reading stopped at an edge of the recording that a trip goes on from: the end
// (forward play, a step forward) or the start (reverse play, a step back).
enum class Edge { None, End, Start };
struct EdgeReached {
  Edge edge = Edge::None;
  bool byStep = false;
};

// Which reading runs, for the checks of the direction: forward play (and its priming),
// reverse play (and the searches and rebuilds it makes), or a frame step while paused.
enum class Reading { Forward, Reverse, Step };

// Work a reading does while pacing waits for the next picture: one piece at a time, true
// when it did one (pacing then looks at the time again), false when there is nothing to
// do or no time for it.
class PacingWork {
 public:
  virtual bool doOne(PlaybackClock::Duration remaining) = 0;

 protected:
  virtual ~PacingWork() = default;
};

// What the readings of one open file share: the transport, the decoders and sinks, the
// clock, the telemetry pair, the group cache, and what each stream's decoder and picture
// button hold. Each reading keeps its own working state; what one leaves for the next
// (where play resumes, which key frames a seek awaits, an edge reached) is here.
// Thread: the playback thread; the transport is shared as Transport says.
struct PlaybackContext {
  // A group with more frames than this many seconds' worth is taken as damaged.
  static constexpr int LONGEST_GROUP_SECONDS = 5;
  // Longest single sleep while pacing.
  static constexpr std::chrono::milliseconds PACING_SLICE{20};

  PlaybackContext(Transport& transport, FrameSink& frames, telemetry::TelemetryPairHolder& telemetry,
                  PlaybackClock& clock, const IndexBuilder* index, PlaybackPosition* position,
                  std::size_t groupCacheBytes, FileKind kind);

  bool inReadingSet(Reading reading) const;
  // Playback goes on in the reading that runs, and no seek waits.
  bool stillWanted() const;
  // The most frames a sound group holds.
  std::size_t longestGroup() const;
  // Waits until 1 / (largest frame rate x rate) has passed since the frame clock, doing
  // work meanwhile, then moves the frame clock to when the frame was due. False, at once
  // or cutting the wait short, when playback has stopped or the direction has left the
  // reading: the frame is then not shown.
  bool pace(Reading reading, PacingWork* meanwhile = nullptr);
  // A main page's header, before its data is scanned: its picture size, its frame rate,
  // and a pending skip (direction skip) taken up as the largest frame rate's worth of
  // frames in skipCount, the direction then becoming then.
  void takeMainPage(const std::uint8_t* page, std::optional<PlayDirection> skip, std::atomic<std::int32_t>& skipCount,
                    PlayDirection then);
  void takeSubPage(const std::uint8_t* page);  // its picture size
  void publishFrame(std::int64_t number);
  // A picture shown outside forward play; the position follows the main one.
  void noteShown(StreamId stream, const FramePosition& at);
  // Stops at an edge a trip goes on from, or, without a recording beyond it, ends
  // playback (a step only stays where it is).
  void reachEdge(Edge at, bool byStep);
  // What the decoder that forward play uses for the stream decoded last.
  std::optional<FramePosition>& forwardDecoded(StreamId stream);

  Transport& t;
  FrameSink& frames;
  telemetry::TelemetryPairHolder& telemetry;
  PlaybackClock& clock;
  const FileKind kind;
  const std::int64_t lowerBound;
  // With an index (perhaps still being built), the readings publish the number of the
  // main frame they reach once it is built.
  const IndexBuilder* const index;
  PlaybackPosition* const position;

  PlaybackClock::TimePoint frameClock{};
  int largestFrameRate = 0;
  Reading reading = Reading::Reverse;

  // After a seek, each stream's frames are passed over until its first key frame.
  bool awaitMainKey = false;
  bool awaitSubKey = false;
  // Where the awaited key frames begin at the earliest (a seek's chosen key frames).
  FramePosition mainKeyFrom;
  FramePosition subKeyFrom;

  // A seek taken while playing forwards whose main key frame has not been shown yet:
  // where its reading starts and whether the sub stream has a key frame of its own to
  // show. A pause, a step or reverse play asked before forward play shows it shows it
  // first, so that the picture and the position agree.
  std::optional<std::int64_t> seekUnshown;
  bool seekUnshownWithSub = false;

  // Forward play goes on with the frames after the pictures shown (after a pause or a
  // step) rather than from the file's offset; each stream passes over its frames up to
  // passUpTo.
  bool resumeAfterShown = false;
  PerStream<std::optional<FramePosition>> passUpTo;

  // Whether recordings come before and after this one, the edge the last reading stopped
  // at, and the clock the next reading paces on from after crossing an edge.
  bool neighbourBefore = false;
  bool neighbourAfter = false;
  EdgeReached edge;
  std::optional<PlaybackClock::TimePoint> carriedClock;

  GroupCache cache;
  const bool useCache;
  std::vector<std::uint8_t> scratch;  // frames read for the cache
  // The frame the decoder decoded last, when its state is what decoding that frame's group
  // in order from the key frame gives; none when unknown.
  PerStream<std::optional<FramePosition>> lastDecoded;
  PerStream<std::optional<FramePosition>> shown;  // the frame each picture button shows
  PerStream<PlaybackClock::Duration> decodeTime;  // recent decoding time of one frame

  // Forward play decodes the main stream in the sink's pipeline when it has one; the
  // pipeline's reference pictures are apart from the main decoder's (lastDecoded).
  const bool pipelined;
  std::optional<FramePosition> pipelineDecoded;  // as lastDecoded, for the pipeline
  std::vector<PipelinedPicture> pipelineOut;     // pictures the pipeline gave back
};

// Helpers the readings share.
inline PageKind kindOf(StreamId stream) { return stream == StreamId::Main ? PageKind::Main : PageKind::Sub; }
inline std::size_t frameBufferSize(StreamId stream) {
  return stream == StreamId::Main ? MAIN_FRAME_BUFFER_SIZE : SUB_FRAME_BUFFER_SIZE;
}
inline const char* streamName(StreamId stream) { return stream == StreamId::Main ? "main" : "sub"; }
// Takes one from a skip count unless a command has already cleared it.
void countDown(std::atomic<std::int32_t>& counter);
// A group's frames in file order: its I-frame, then the P-frames the index lists nearest
// first.
std::vector<FramePosition> inFileOrder(const FrameIndex& index);
// A key frame that begins at from or later: the one a seek chose, not an earlier one that
// shares its page.
template <class Assembler>
bool isAwaitedKey(const Assembler& frames, const FramePosition& from) {
  return frames.kind() == FrameAssembler::RecordKind::IFrame && !(frames.frameStart() < from);
}

}  // namespace q58::player
