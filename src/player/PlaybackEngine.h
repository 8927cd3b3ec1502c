#pragma once
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "player/FrameAssembler.h"
#include "player/FrameDecoder.h"
#include "player/GroupCache.h"
#include "player/PageFile.h"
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

struct RecordingIndex;
class IndexBuilder;
struct PlaybackPosition;
struct SeekPoint;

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

// The readings of one open file: forwards (playVideo) and backwards (backtrackVideo),
// each until the direction leaves its set, playback stops, or the file's end or start is
// reached. Pacing sleeps in short slices and gives up as soon as a command changes the
// direction or stops playback, so no command waits long for it.
// Thread: the playback thread; the transport is shared as Transport says.
class PlaybackEngine {
 public:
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
  static constexpr int LONGEST_GROUP_SECONDS = 5;

  // Longest single sleep while pacing.
  static constexpr std::chrono::milliseconds PACING_SLICE{20};

  PlaybackEngine(Config config, FileKind kind);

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

  // Takes the frame steps asked for in the transport while paused, one at a time: each
  // shows the next or the previous picture of both streams, the main one first, from the
  // cache when it holds them. A step beyond the first or the last picture of a stream
  // leaves that stream's picture. Afterwards forward play resumes at the page after the
  // one holding the main picture shown.
  void stepFrames(PageFile& file);

  // Where the picture each stream shows last begins; none before the first.
  std::optional<FramePosition> shownFrame(StreamId stream) const { return shown_[stream]; }

  // Where a reading stopped at an edge of the recording that a trip goes on from: the
  // end (forward play, a step forward) or the start (reverse play, a step back).
  enum class Edge { None, End, Start };
  struct EdgeReached {
    Edge edge = Edge::None;
    bool byStep = false;
  };
  // Whether recordings come before and after this one: a reading that reaches such an
  // edge stops there for takeEdge() instead of ending playback.
  void setNeighbours(bool before, bool after) {
    neighbourBefore_ = before;
    neighbourAfter_ = after;
  }
  // The edge the last reading stopped at, once; none when it stopped otherwise.
  EdgeReached takeEdge() { return std::exchange(edge_, EdgeReached{}); }
  // When the last picture was due, and the clock the next reading paces on from, so that
  // the first picture after an edge comes one interval after the last one before it.
  PlaybackClock::TimePoint frameClock() const { return frameClock_; }
  void continueClockFrom(PlaybackClock::TimePoint due) { carriedClock_ = due; }
  // Entering this recording across an edge while paused: shows the first pictures of both
  // streams (entered at its start, from the recording before) or the last ones (entered
  // at its end, from the one after). Play then goes on after them.
  void showEdgeFrames(PageFile& file, Edge enteredAt);

  std::int64_t lowerBound() const { return lowerBound_; }
  const GroupCache& groupCache() const { return cache_; }

 private:
  struct ReverseState;
  // Which reading runs, for the checks of the direction: reverse play (and the searches
  // and rebuilds it makes), or a frame step while paused.
  enum class Reading { Forward, Reverse, Step };
  enum class FrameRead { Complete, Overlong, FileEnded, Interrupted };
  enum class Fill { Done, TooLarge, Interrupted, FileEnded };
  // A main frame forward play handed to the pipeline, waiting for its picture.
  struct PipelinedFrame {
    std::uint64_t ticket = 0;
    FramePosition at;
    bool isKey = false;
    std::optional<FramePosition> after;  // what the pipeline had decoded before it
    bool noDrops = false;                // no frame was dropped between them
    bool show = false;
    std::optional<std::int64_t> number;  // the frame number to publish, once known
  };
  // A sub frame forward play read after a main frame still in the pipeline.
  struct HeldSubFrame {
    std::uint64_t afterTicket = 0;
    std::vector<std::uint8_t> bytes;
    FramePosition at;
    bool isKey = false;
    std::uint64_t dropped = 0;
    bool show = false;
  };
  struct Prefetch {
    std::optional<FramePosition> forKey;  // the key frame of the group being shown
    SearchOutcome outcome = SearchOutcome::Interrupted;
    FrameIndex previous;  // the group before it
  };

  SearchOutcome searchBack(PageFile& file, StreamId stream, FrameIndex& index,
                           const std::optional<FramePosition>& before);
  FrameRead readFrameAt(PageFile& file, const FramePosition& at, PageKind wanted, std::span<std::uint8_t> buffer,
                        std::int32_t& length);
  Fill fillGroup(PageFile& file, StreamId stream, const std::vector<FramePosition>& frames, bool showLast,
                 bool evenIfTooLarge = false);
  std::optional<FramePosition> nextFrameAfter(PageFile& file, StreamId stream, const FramePosition& after, bool& isKey);
  bool stepStream(PageFile& file, StreamId stream, StepDirection direction);
  void primeForward(PageFile& file);
  bool primeGroup(PageFile& file, StreamId stream, const std::vector<FramePosition>& frames);
  template <class Assembler>
  void noteForwardDecode(StreamId stream, const Assembler& assembler, bool shown);
  void noteForwardDecode(StreamId stream, const FramePosition& at, bool isKey, std::uint64_t dropped, bool shown);
  void holdSubFrame(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length, bool show);
  void releaseSubFrames(std::optional<std::uint64_t> ticket);
  void decodeMainForward(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length, bool show);
  bool decodeMainPipelined(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length, bool show,
                           std::optional<std::int64_t> number);
  bool showPipelined();
  bool showPipelinedFrame(const PipelinedFrame& frame, std::optional<KeptPicture> picture);
  bool finishPipeline();
  void keepForward(const FramePosition& at, bool isKey, bool continues, std::optional<KeptPicture> picture);
  // What the decoder that forward play uses for the stream decoded last.
  std::optional<FramePosition>& forwardDecoded(StreamId stream);
  void showPFrame(PageFile& file, StreamId stream, FrameIndex& index, std::span<std::uint8_t> scratch);
  bool prefetchOne(PlaybackClock::Duration remaining);
  bool stillWanted() const;
  std::size_t longestGroup() const;
  // A main page's header, before its data is scanned: its picture size, its frame rate,
  // and a pending skip (direction skip) taken up as the largest frame rate's worth of
  // frames in skipCount, the direction then becoming then.
  void takeMainPage(const std::uint8_t* page, std::optional<PlayDirection> skip, std::atomic<std::int32_t>& skipCount,
                    PlayDirection then);
  void takeSubPage(const std::uint8_t* page);  // its picture size
  bool pace(Reading reading);
  bool inReadingSet(Reading reading) const;
  bool scanReverse(PageFile& file, const std::uint8_t* page, std::int64_t pageStart, StreamId stream,
                   ReverseState& state, FrameIndex& index);
  void publishFrame(std::int64_t number);
  // A picture shown outside forward play; the position follows the main one.
  void noteShown(StreamId stream, const FramePosition& at);
  // Stops at an edge a trip goes on from, or, without a recording beyond it, ends
  // playback (a step only stays where it is).
  void reachEdge(Edge edge, bool byStep);
  // Forward play passes over a stream's frames up to passUpTo_ (after a pause or a step).
  bool passedOver(StreamId stream, const FrameAssembler& frames);
  // Reads from the file's offset until the key frames a seek landed on have been shown.
  void showKeyFrames(PageFile& file, bool withSub);

  Transport& t_;
  FrameSink& frames_;
  telemetry::TelemetryPairHolder& telemetry_;
  PlaybackClock& clock_;
  FileKind kind_;
  std::int64_t lowerBound_;

  const IndexBuilder* index_;
  PlaybackPosition* position_;

  PlaybackClock::TimePoint frameClock_{};
  int largestFrameRate_ = 0;
  // After a seek, each stream's frames are passed over until its first key frame.
  bool awaitMainKey_ = false;
  bool awaitSubKey_ = false;
  // Where the awaited key frames begin at the earliest (a seek's chosen key frames).
  FramePosition mainKeyFrom_;
  FramePosition subKeyFrom_;

  Reading reading_ = Reading::Reverse;
  bool neighbourBefore_ = false;
  bool neighbourAfter_ = false;
  EdgeReached edge_;
  std::optional<PlaybackClock::TimePoint> carriedClock_;
  // Forward play goes on with the frames after the pictures shown (after a pause or a
  // step) rather than from the file's offset; each stream passes over its frames up to
  // passUpTo_.
  bool resumeAfterShown_ = false;
  PerStream<std::optional<FramePosition>> passUpTo_;
  GroupCache cache_;
  bool useCache_;
  std::vector<std::uint8_t> scratch_;  // frames read for the cache
  // The frame the decoder decoded last, when its state is what decoding that frame's group
  // in order from the key frame gives; none when unknown.
  PerStream<std::optional<FramePosition>> lastDecoded_;
  PerStream<std::uint64_t> dropsSeen_;             // frames the forward reading's assemblers dropped
  PerStream<std::optional<FramePosition>> shown_;  // the frame each picture button shows
  PerStream<PlaybackClock::Duration> decodeTime_;  // recent decoding time of one frame
  // The main groups forward play keeps: the one it shows and the one before it.
  std::optional<FramePosition> forwardGroup_;
  std::optional<FramePosition> forwardGroupBefore_;
  // Forward play decodes the main stream in the sink's pipeline when it has one; the
  // pipeline's reference pictures are apart from the main decoder's (lastDecoded_).
  bool pipelined_;
  std::optional<FramePosition> pipelineDecoded_;  // as lastDecoded_, for the pipeline
  std::deque<PipelinedFrame> pipelineFrames_;     // handed in, picture not shown yet
  std::vector<PipelinedPicture> pipelineOut_;
  std::uint64_t nextTicket_ = 1;  // 0 is for frames decoded only for their references
  std::deque<HeldSubFrame> heldSub_;
  std::vector<std::vector<std::uint8_t>> spareSubBytes_;  // buffers of released frames, for reuse
  // While reverse play runs: its file and indexes, for decoding ahead during pacing.
  PageFile* reverseFile_ = nullptr;
  PerStream<FrameIndex*> reverseIndex_;
  PerStream<Prefetch> prefetch_;
};

}  // namespace q58::player
