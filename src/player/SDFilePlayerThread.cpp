// The playback thread of SDFilePlayer: the trip's members opened one after another, each
// played by a PlaybackEngine until playback ends or crosses into another member.
#include <algorithm>

#include "platform/Log.h"
#include "player/Continuity.h"
#include "player/SDFilePlayerImpl.h"
#include "player/SubStreamThread.h"
#include "player/TripMembers.h"
#include "player/UnitCut.h"

namespace q58::player {

namespace {

// Of the recording after: pages enough to complete the frames that cross the edge and to
// find the first frame of each stream beyond it.
constexpr std::size_t HEAD_PAGES = 128;
// Of the recording before: its last group of each stream, which the first frames after
// the edge refer to; a group that needs more is taken as damaged.
constexpr std::size_t TAIL_PAGES = PAGES_PER_UNIT;

// Whether pages taken from the neighbour on side go on from the file's own (between
// first and its end): numbered on from its last, or its first numbered on from theirs.
bool goesOn(PageFile& file, std::int64_t first, PageFile::Side side, const std::vector<std::uint8_t>& pages) {
  if (pages.empty()) return false;
  if (side == PageFile::Side::After) {
    const auto last = lastSerialIndex(file, first, file.pagesEnd());
    const auto next = firstSerialIndex(pages);
    return last && next && static_cast<std::uint32_t>(*last + 1u) == *next;
  }
  const auto last = lastSerialIndex(pages);
  const auto next = firstSerialIndex(file, first, file.pagesEnd());
  return last && next && static_cast<std::uint32_t>(*last + 1u) == *next;
}

// The pages of a member's file that the member on its other side needs.
std::vector<std::uint8_t> pagesFor(PageFile& file, FileKind kind, PageFile::Side sideTheyStandOn) {
  const std::int64_t first = firstPageOffset(kind);
  return sideTheyStandOn == PageFile::Side::Before ? lastGroupPages(file, first, file.pagesEnd(), TAIL_PAGES)
                                                   : firstPages(file, first, file.pagesEnd(), HEAD_PAGES);
}

}  // namespace

void SDFilePlayer::Impl::videoThread() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(pathMutex);
    paths = members;
  }
  std::size_t k = std::min(member.load(), paths.size() - 1);
  log::system("SD檔案路徑:{}", paths[k]);
  videoEnd = VIDEO_END_FALSE;

  // A card list read under way writes the chunk file: card units wait until it has ended.
  if (std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return p.find('?') != std::string::npos; }))
    waitForListRead();

  std::string held;
  {
    std::lock_guard lock(pathMutex);
    held = chunkHolds;
  }
  // A stop ends a card copy under way: the next start never waits for the card.
  auto keepGoing = [this] { return !stopAsked.load(); };
  card::CopyStopScope stopCopies(keepGoing);
  TripMembers trip(config.card, paths, held, keepGoing);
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
  // Pages of the member just left, for the one entered when one recording goes on from
  // one into the other: they stand on side of it.
  struct LeftPages {
    std::size_t member = 0;
    PageFile::Side side = PageFile::Side::Before;
    std::vector<std::uint8_t> pages;
  };
  std::optional<LeftPages> left;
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

  bool first = true;  // until a member has opened
  while (transport.playVideo.load()) {
    PageFile file;
    std::string filePath;
    std::string notPlayable;
    if (!trip.open(k, file, filePath, notPlayable)) {
      log::system("SD檔案開啟失敗");
      log::system("{}: {}", filePath, notPlayable);
      // An unreadable member (a card copy that failed) is passed over: the trip goes on
      // with the next one in the direction it was going, without a carried clock.
      const bool backwards = entered.edge == PlaybackEngine::Edge::Start;
      const bool next = backwards ? k > 0 : k + 1 < count;
      if (count < 2 || !next || !transport.playVideo.load()) break;
      log::system("trip member {} of {} unreadable: {}", k + 1, count, trip.path(k));
      k = backwards ? k - 1 : k + 1;
      carried = false;
      continue;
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
      first = false;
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
    // One recording laid over consecutive members is one stream: the pages of the member
    // before stand below this one's first page, those of the member after beyond its end.
    const std::int64_t firstPage = firstPageOffset(kind);
    file.setNeighbourPages(firstPage, [this, &trip, &file, &index, k, kind](PageFile::Side side) {
      return neighbourPages(trip, k, file, index, kind, side);
    });
    if (left) {
      const bool fromBefore = left->side == PageFile::Side::Before && left->member + 1 == k;
      const bool fromAfter = left->side == PageFile::Side::After && left->member == k + 1;
      if (fromBefore || fromAfter) {
        if (left->side == PageFile::Side::After && kind == FileKind::Recording) index.wait();  // its cut
        if (!goesOn(file, firstPage, left->side, left->pages)) left->pages.clear();
        file.attach(left->side, std::move(left->pages));
      }
      left.reset();
    }
    PlaybackEngine engine({transport, frames, telemetry, frameClock, &index, &position, config.groupCacheBytes}, kind);
    engine.setNeighbours(k > 0, k + 1 < count);
    if (carried) engine.continueClockFrom(dueFrom);
    if (entered.edge == PlaybackEngine::Edge::Start) {
      // Entered from the member after, backwards: from this one's end.
      if (entered.byStep) {
        engine.showEdgeFrames(file, PlaybackEngine::Edge::Start);
      } else {
        // Reverse play reads from the page before the one that ends at the offset: one
        // page beyond the end, so that the last page's frames are shown too.
        file.seek(file.pagesEnd() + static_cast<std::int64_t>(PAGE_SIZE));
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
    // The member entered may go on from this one: its pages on that side are kept.
    const PageFile::Side theyStandOn =
        entered.edge == PlaybackEngine::Edge::End ? PageFile::Side::Before : PageFile::Side::After;
    left = LeftPages{k, theyStandOn, pagesFor(file, kind, theyStandOn)};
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
      const std::optional<std::int64_t> frame = built ? built->frameAt(target) : std::nullopt;
      if (frame && !built->keyAtOrBefore(*frame) && file.pagesStart() < engine.lowerBound()) {
        // Before this member's first key frame, in a recording that goes on from the
        // member before: the picture itself, from the key frame there.
        const auto n = static_cast<std::size_t>(*frame);
        engine.seekToFrame(file, built->main[n].position,
                           n < built->sub.size() ? std::optional(built->sub[n].position) : std::nullopt);
      } else if (const std::optional<SeekPoint> point = built ? built->seekPoint(target) : std::nullopt) {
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

// The pages of member k's neighbour on side, when that member goes on into k (before) or
// k into it (after); none otherwise. Asked for by k's file the first time a reading goes
// beyond its edge.
std::vector<std::uint8_t> SDFilePlayer::Impl::neighbourPages(TripMembers& trip, std::size_t k, PageFile& file,
                                                              IndexBuilder& index, FileKind kind, PageFile::Side side) {
  const bool before = side == PageFile::Side::Before;
  if (before ? k == 0 : k + 1 >= trip.size()) return {};
  // This file's end is known once a recording file's scan has found any cut.
  if (!before && kind == FileKind::Recording) index.wait();
  std::vector<std::uint8_t> pages;
  const std::size_t other = before ? k - 1 : k + 1;
  try {
    trip.readMember(other, [&](PageFile& neighbour, FileKind neighbourKind) {
      if (before && neighbourKind == FileKind::Chunk) {
        if (const std::optional<std::int64_t> cut = findUnitCut(neighbour, neighbourKind)) neighbour.endAt(*cut);
      }
      // The pages on the neighbour's side towards this member.
      pages = pagesFor(neighbour, neighbourKind, before ? PageFile::Side::Before : PageFile::Side::After);
    });
    if (!goesOn(file, firstPageOffset(kind), side, pages)) return {};
  } catch (const std::exception& e) {
    // The member plays on as a recording of its own.
    log::system("trip member {}: cannot read member {}: {}", k + 1, other + 1, e.what());
    return {};
  }
  log::system("trip member {} goes on {} member {}: one stream across the edge", k + 1,
              before ? "from" : "into", other + 1);
  return pages;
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
