// The playback thread of SDFilePlayer: the trip's members opened one after another, each
// played by a PlaybackEngine until playback ends or crosses into another member.
#include <algorithm>

#include "platform/Log.h"
#include "player/SDFilePlayerImpl.h"
#include "player/SubStreamThread.h"
#include "player/TripMembers.h"
#include "player/UnitCut.h"

namespace q58::player {

void SDFilePlayer::Impl::videoThread() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(pathMutex);
    paths = members;
  }
  std::size_t k = std::min(member.load(), paths.size() - 1);
  log::system("SD檔案路徑:{}", paths[k]);
  videoEnd = VIDEO_END_FALSE;

  std::string held;
  {
    std::lock_guard lock(pathMutex);
    held = chunkHolds;
  }
  TripMembers trip(config.card, paths, held);
  playMembers(trip, k);
  {
    std::lock_guard lock(pathMutex);
    chunkHolds = trip.chunkHolds();
  }
  log::system("SD檔案關閉成功");
  videoEnd = VIDEO_END_TRUE;
}

// Plays the trip's members from k on, crossing from one to the next, until playback ends.
void SDFilePlayer::Impl::playMembers(TripMembers& trip, std::size_t k) {
  const std::size_t count = trip.size();
  // Joined before the end is reported: the last pictures of both streams are shown first.
  MainConverterThread converter(decoder);
  SubStreamThread frames(decoder);
  CatchUpClock frameClock(*clock, frames);
  // How the member played next was entered, when playback crossed into it.
  PlaybackEngine::EdgeReached entered;
  // When the last picture before the edge was due; none at the start.
  PlaybackClock::TimePoint dueFrom{};
  bool carried = false;
  // The start showed the loading indicator; it goes once the first member is open. A unit
  // that cannot be copied or opened, or a stop during the copy, takes it down on the way
  // out instead, so it never outlives the thread.
  struct IndicatorDown {
    platform::PageBridge& bridge;
    bool down = false;
    void now() {
      if (!down) bridge.hideLoading();
      down = true;
    }
    ~IndicatorDown() { now(); }
  } indicator{config.bridge};

  for (bool first = true; transport.playVideo.load(); first = false) {
    PageFile file;
    std::string filePath;
    std::string notPlayable;
    if (!trip.open(k, file, filePath, notPlayable)) {
      log::system("SD檔案開啟失敗");
      log::system("{}: {}", filePath, notPlayable);
      break;
    }
    setPath(filePath);
    {
      std::lock_guard lock(pathMutex);
      startedPath = trip.path(k);
      keyFrames.reset();
    }
    member = k;
    // A new recording has no length until its index is built.
    position.frame = 0;
    position.frameCount = 0;
    position.unnumbered = -1;
    if (first) {
      log::system("SD檔案開啟成功:{}", filePath);
      indicator.now();
    } else {
      log::system("trip member {} of {}: {}", k + 1, count, trip.path(k));
    }
    const FileKind kind = fileKindOf(filePath);
    // A card unit cut short ends before its older content from the first page on; it is
    // one unit, just copied, so finding the cut costs a few milliseconds. A recording file
    // gets its end from the index scan below.
    if (kind == FileKind::Chunk) {
      if (const std::optional<std::int64_t> cut = findUnitCut(filePath, kind)) file.endAt(*cut);
    }
    // Built beside playback: the first pictures do not wait for the scan of the whole
    // file. Destroyed after the engine, which reads it.
    IndexBuilder index = indexRecording(filePath, kind, file);
    PlaybackEngine engine({transport, frames, telemetry, frameClock, &index, &position, config.groupCacheBytes}, kind);
    engine.setNeighbours(k > 0, k + 1 < count);
    if (carried) engine.continueClockFrom(dueFrom);
    if (entered.edge == PlaybackEngine::Edge::Start) {
      // Entered from the member after, backwards: from this one's end.
      if (entered.byStep) {
        engine.showEdgeFrames(file, PlaybackEngine::Edge::Start);
      } else {
        file.seek(file.pagesEnd());
      }
    } else if (entered.edge == PlaybackEngine::Edge::End && entered.byStep) {
      engine.showEdgeFrames(file, PlaybackEngine::Edge::End);
    }
    const std::optional<PlaybackEngine::EdgeReached> reached = runMember(trip, k, file, index, engine);
    if (!reached) break;
    entered = *reached;
    if (entered.edge == PlaybackEngine::Edge::None) {
      // Another member asked for by a seek.
      const std::size_t asked = seekMemberTo.exchange(NO_MEMBER);
      if (asked >= count) break;
      k = asked;
      carried = false;
      continue;
    }
    k = entered.edge == PlaybackEngine::Edge::End ? k + 1 : k - 1;
    dueFrom = engine.frameClock();
    carried = true;
  }
}

// Plays one member until playback ends (none), or it reaches an edge the trip goes on
// from (that edge), or a seek asks for another member (no edge).
std::optional<PlaybackEngine::EdgeReached> SDFilePlayer::Impl::runMember(TripMembers& trip, std::size_t k,
                                                                         PageFile& file, IndexBuilder& index,
                                                                         PlaybackEngine& engine) {
  std::optional<std::size_t> ahead;
  while (transport.playVideo.load()) {
    if (const std::size_t asked = seekMemberTo.load(); asked != NO_MEMBER) {
      if (asked != k) return PlaybackEngine::EdgeReached{};
      seekMemberTo = NO_MEMBER;
    }
    if (const double target = transport.seekTo.exchange(-1.0); target >= 0.0) {
      // A seek right after the start waits for the rest of the scan.
      const RecordingIndex* built = index.wait();
      if (const std::optional<SeekPoint> point = built ? built->seekPoint(target) : std::nullopt) {
        engine.seekTo(file, *point);
      }
      continue;
    }
    const PlayDirection direction = transport.playDirect.load();
    const bool backwards = direction == PlayDirection::BackwardSkip || direction == PlayDirection::Reverse;
    // The member playback crosses into next, made ready while this one plays.
    const std::size_t neighbour = backwards ? k - 1 : k + 1;
    if ((!backwards || k > 0) && ahead != neighbour) {
      trip.fetchAhead(neighbour);
      ahead = neighbour;
    }
    engine.readOnce(file);
    if (const auto edge = engine.takeEdge(); edge.edge != PlaybackEngine::Edge::None) return edge;
  }
  return std::nullopt;
}

// The key frames and the length of the recording, once per start; the page's timeline
// and seeks read them. The scan goes on when playback reaches the end of a short
// recording, so that its length is known, and ends early when playback is stopped.
IndexBuilder SDFilePlayer::Impl::indexRecording(const std::string& filePath, FileKind kind, PageFile& file) {
  return IndexBuilder(
      filePath, kind, [this] { return !stopAsked.load(); },
      [this, &file](const RecordingIndex* index, std::chrono::milliseconds took) {
        // An older recording behind a cut is never played: the file ends there.
        if (index && index->cutOffset) file.endAt(*index->cutOffset);
        position.frameCount = index ? static_cast<std::int64_t>(index->main.size()) : 0;
        position.frameRate = index ? index->frameRate : 0;
        if (index) {
          log::system("Indexed {} main and {} sub frames at {} fps in {} ms", index->main.size(), index->sub.size(),
                      index->frameRate, took.count());
          auto kept = std::make_shared<const RecordingIndex>(*index);
          std::lock_guard lock(pathMutex);
          keyFrames = std::move(kept);
        }
      },
      [this](const RecordingIndex& index) { position.numberWaiting(index); });
}

}  // namespace q58::player
