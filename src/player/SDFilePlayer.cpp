#include "player/SDFilePlayer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "card/CardList.h"
#include "platform/Log.h"
#include "player/CardTail.h"
#include "player/PageFile.h"
#include "player/PlaybackEngine.h"
#include "player/RecordingIndex.h"
#include "player/SubStreamThread.h"
#include "player/TripMembers.h"
#include "player/UnitCut.h"
#include "telemetry/RawTelemetry.h"

namespace q58::player {
namespace {

// How long a start or the player's end waits for a stopped playback thread. It ends
// within a page and a frame; one that takes longer is blocked in the system (a card
// copy waiting for its password prompt, a read from a hung device).
constexpr std::chrono::seconds THREAD_END_BOUND{2};
// How often a paused playback thread looks at the direction again.
constexpr std::chrono::milliseconds PAUSE_POLL{10};

enum VideoEndState : int { VIDEO_END_NONE, VIDEO_END_FALSE, VIDEO_END_TRUE };

}  // namespace

struct SDFilePlayer::Impl : std::enable_shared_from_this<SDFilePlayer::Impl> {
  Impl(Config c, std::shared_ptr<PlaybackClock> clk)
      : config(std::move(c)), clock(std::move(clk)), decoder(config.bridge) {}

  std::string path() const {
    std::lock_guard lock(pathMutex);
    return sdFilePath;
  }
  void setPath(std::string value) {
    std::lock_guard lock(pathMutex);
    sdFilePath = std::move(value);
  }

  void videoThread();
  void playMembers(TripMembers& trip, std::size_t k);
  std::optional<PlaybackEngine::EdgeReached> runMember(TripMembers& trip, std::size_t k, PageFile& file,
                                                       IndexBuilder& index, PlaybackEngine& engine,
                                                       PlaybackClock& frameClock);
  void start(const std::string& path);
  void stop();
  void cancelVideoThread();
  IndexBuilder indexRecording(const std::string& filePath, FileKind kind, PageFile& file);
  // Waits up to bound until no playback thread of this player runs; true when none does.
  bool waitForThreadEnd(std::chrono::steady_clock::duration bound);

  Config config;
  std::shared_ptr<PlaybackClock> clock;
  FrameDecoder decoder;
  telemetry::TelemetryPairHolder telemetry;
  Transport transport;
  // Set by a stop or the player's end, cleared by the next start: unlike the end of the
  // file, it also ends the index scan.
  std::atomic<bool> stopAsked{false};

  PlaybackPosition position;

  std::mutex startMutex;  // one initSDFileVideo at a time

  mutable std::mutex pathMutex;
  std::string sdFilePath;  // guarded by pathMutex
  std::string startedPath;  // guarded by pathMutex
  std::vector<std::string> members;  // the trip's member paths, guarded by pathMutex
  // The card unit path whose unit the chunk file holds, guarded by pathMutex: play after
  // the end opens it again without copying.
  std::string chunkHolds;
  std::atomic<std::size_t> member{0};  // the member shown
  // The key-frame index of the recording of startedPath, once built; guarded by pathMutex.
  std::shared_ptr<const RecordingIndex> keyFrames;
  // A member a seek asks the playback thread to go to; NO_MEMBER when none.
  static constexpr std::size_t NO_MEMBER = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> seekMemberTo{NO_MEMBER};

  std::atomic<int> videoEnd{VIDEO_END_NONE};

  // The playback thread last started, and the one cancelled before it and not joined
  // yet. Both guarded by threadMutex; a start joins the cancelled one before it starts
  // the next, so at most one of them runs.
  std::mutex threadMutex;
  std::thread sdVideoThread;
  std::thread cancelledThread;

  // Playback threads started and not yet at their end; each signals its end here, so a
  // start can wait for it with a bound instead of joining blindly.
  std::mutex runningMutex;
  std::condition_variable runningChanged;
  int running = 0;  // guarded by runningMutex
};

namespace {
std::atomic<int> playbackThreadsAlive{0};
}  // namespace

bool SDFilePlayer::Impl::waitForThreadEnd(std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(runningMutex);
  return runningChanged.wait_for(lock, bound, [this] { return running == 0; });
}

int SDFilePlayer::playbackThreadsAlive() { return q58::player::playbackThreadsAlive.load(); }

SDFilePlayer::SDFilePlayer(Config config) : SDFilePlayer(std::move(config), systemPlaybackClock()) {}

SDFilePlayer::SDFilePlayer(Config config, std::shared_ptr<PlaybackClock> clock)
    : impl_(std::make_shared<Impl>(std::move(config), std::move(clock))) {}

// A thread that does not end in time is left to end on its own: it holds the player's
// state, which goes with it. Quitting never waits on it.
SDFilePlayer::~SDFilePlayer() {
  impl_->stopAsked = true;
  impl_->transport.playVideo = false;
  cancelVideoThread();
  const bool ended = impl_->waitForThreadEnd(THREAD_END_BOUND);
  std::lock_guard lock(impl_->threadMutex);
  if (!impl_->cancelledThread.joinable()) return;
  if (ended) {
    impl_->cancelledThread.join();
  } else {
    log::system("playback thread still busy at the end; left to finish on its own");
    impl_->cancelledThread.detach();
  }
}

void SDFilePlayer::initSDFileVideo(const std::string& path) { initSDFileTrip({path}, 0); }

void SDFilePlayer::initSDFileTrip(std::vector<std::string> memberPaths, std::size_t startMember) {
  Impl& d = *impl_;
  if (startMember >= memberPaths.size()) {
    log::system("trip of {} members has no member {}; nothing started", memberPaths.size(), startMember);
    return;
  }
  std::lock_guard start(d.startMutex);
  const std::string path = memberPaths[startMember];
  {
    std::lock_guard lock(d.pathMutex);
    d.members = std::move(memberPaths);
  }
  d.member = startMember;
  d.start(path);
}

bool SDFilePlayer::seekMember(std::size_t member, double seconds) {
  Impl& d = *impl_;
  if (!(seconds >= 0.0)) return false;
  std::string path;
  {
    std::lock_guard lock(d.pathMutex);
    if (member >= d.members.size()) return false;
    path = d.members[member];
  }
  std::lock_guard start(d.startMutex);
  if (d.transport.playVideo.load() && d.videoEnd.load() == VIDEO_END_FALSE) {
    // The playback thread goes there, from the member fetched ahead when it is that one.
    // The member first: the thread reads it before the time.
    if (member != d.member.load()) d.seekMemberTo = member;
    d.transport.seekTo = seconds;
    return true;
  }
  d.member = member;
  d.start(path);
  return seek(seconds);
}

std::vector<std::string> SDFilePlayer::tripMembers() const {
  std::lock_guard lock(impl_->pathMutex);
  return impl_->members;
}

// Starts one path; the caller holds startMutex.
void SDFilePlayer::Impl::start(const std::string& path) {
  Impl& d = *this;
  d.setPath(path);
  // The started path and the position change only once the recording is open (in the
  // playback thread): a refused start leaves them naming what was shown before.
  d.transport.seekTo = -1.0;
  d.seekMemberTo = NO_MEMBER;
  if (!d.decoder.initialized()) d.decoder.initFFMpeg();
  d.transport.rate = 1.0;
  d.transport.playDirect = PlayDirection::Play;
  d.transport.forwordFPS = 0;
  d.transport.backwordFPS = 0;
  d.transport.steps = 0;
  d.stop();

  // The stopped thread ends within a page; the decoders and the chunk file are free once
  // it has. One that stays blocked keeps them, so nothing new starts meanwhile.
  if (!d.waitForThreadEnd(THREAD_END_BOUND)) {
    log::system("playback thread still busy; {} not started", path);
    return;
  }
  {
    std::lock_guard lock(d.threadMutex);
    if (d.cancelledThread.joinable()) d.cancelledThread.join();
  }

  d.config.bridge.showImageButton();
  d.config.bridge.showLoading();
  d.stopAsked = false;
  d.transport.playVideo = true;
  log::system("playVideo=YES;");

  if (path.find("ReadUnpartitionedSpace") != std::string::npos) {
    {
      std::lock_guard lock(d.pathMutex);
      d.chunkHolds.clear();  // the list read writes the mark table there
    }
    d.config.bridge.performOnMainThread([&bridge = d.config.bridge] {
      log::system("Thread Finished");
      bridge.updateUI_hideOpenBtn();
    });
    card::GetSDList(d.config.card, d.config.bridge, d.config.confPath, findCardTail);
    return;
  }

  // "false" before the thread exists, so that a poll right after this start never reads
  // the previous recording's end as the end of this one.
  d.videoEnd = VIDEO_END_FALSE;
  // Nor the previous recording's telemetry as this one's, while its unit is copied or when
  // it cannot be opened.
  d.telemetry.reset();
  {
    std::lock_guard counted(d.runningMutex);
    ++d.running;
  }
  ++q58::player::playbackThreadsAlive;
  std::lock_guard lock(d.threadMutex);
  d.sdVideoThread = std::thread([keep = shared_from_this()]() mutable {
    keep->videoThread();
    {
      std::lock_guard counted(keep->runningMutex);
      --keep->running;
    }
    keep->runningChanged.notify_all();
    keep.reset();  // the last owner when the player has gone meanwhile
    --q58::player::playbackThreadsAlive;
  });
}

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
      config.bridge.hideLoading();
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
    PlaybackEngine engine(
        {transport, frames, telemetry, frameClock, &index, &position, config.groupCacheBytes}, kind);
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
    const std::optional<PlaybackEngine::EdgeReached> reached = runMember(trip, k, file, index, engine, frameClock);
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
std::optional<PlaybackEngine::EdgeReached> SDFilePlayer::Impl::runMember(TripMembers& trip, std::size_t k, PageFile& file, IndexBuilder& index,
                                   PlaybackEngine& engine, PlaybackClock& frameClock) {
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
    if (backwards) {
      engine.backtrackVideo(file);
    } else if (direction == PlayDirection::Play || direction == PlayDirection::ForwardSkip) {
      engine.playVideo(file);
    } else if (transport.steps.load() != 0) {
      engine.stepFrames(file);
    } else {
      frameClock.sleepFor(PAUSE_POLL);
    }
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

bool SDFilePlayer::seek(double seconds) {
  if (!impl_->transport.playVideo.load() || !(seconds >= 0.0)) return false;
  impl_->transport.seekTo = seconds;
  return true;
}

SDFilePlayer::Timeline SDFilePlayer::timeline() const {
  const Impl& d = *impl_;
  Timeline out;
  const int rate = d.position.frameRate.load();
  if (rate > 0) {
    out.position = static_cast<double>(d.position.frame.load()) / rate;
    out.duration = static_cast<double>(d.position.frameCount.load()) / rate;
  }
  out.member = d.member.load();
  out.playing = d.transport.playVideo.load() && d.videoEnd.load() == VIDEO_END_FALSE &&
                d.transport.playDirect.load() != PlayDirection::Pause;
  return out;
}

std::shared_ptr<const RecordingIndex> SDFilePlayer::keyFrameIndex() const {
  std::lock_guard lock(impl_->pathMutex);
  return impl_->keyFrames;
}

std::string SDFilePlayer::startedPath() const {
  std::lock_guard lock(impl_->pathMutex);
  return impl_->startedPath;
}

// Play after the end restarts the trip at the member shown last, as it was named (a card
// unit is copied again: the chunk file may hold another unit by then).
void SDFilePlayer::playSDFileVideo() {
  Impl& d = *impl_;
  d.transport.playDirect = PlayDirection::Play;
  if (d.transport.playVideo.load()) return;
  std::string path;
  {
    std::lock_guard lock(d.pathMutex);
    if (d.members.empty()) return;
    path = d.members[std::min(d.member.load(), d.members.size() - 1)];
  }
  std::lock_guard start(d.startMutex);
  d.start(path);
}

void SDFilePlayer::pauseSDFileVideo() { impl_->transport.playDirect = PlayDirection::Pause; }
void SDFilePlayer::forwardSDFileVideo() { impl_->transport.playDirect = PlayDirection::ForwardSkip; }
void SDFilePlayer::backwardSDFileVideo() { impl_->transport.playDirect = PlayDirection::BackwardSkip; }
void SDFilePlayer::backtrackSDFileVideo() { impl_->transport.playDirect = PlayDirection::Reverse; }

void SDFilePlayer::stopSDFileVideo() { impl_->stop(); }

void SDFilePlayer::Impl::stop() {
  stopAsked = true;
  transport.playVideo = false;
  log::system("stopSDFileVideo_playVideo=NO;");
  config.bridge.hideImageButton();
  cancelVideoThread();
}

void SDFilePlayer::setRate(double rate) { impl_->transport.rate = rate; }

bool SDFilePlayer::stepSDFileVideo(StepDirection direction) {
  Transport& t = impl_->transport;
  if (!t.playVideo.load() || t.playDirect.load() != PlayDirection::Pause) return false;
  t.steps += direction == StepDirection::Forward ? 1 : -1;
  return true;
}

void SDFilePlayer::cancelVideoThread() { impl_->cancelVideoThread(); }

void SDFilePlayer::Impl::cancelVideoThread() {
  Impl& d = *this;
  std::lock_guard lock(d.threadMutex);
  if (!d.sdVideoThread.joinable()) return;
  if (d.cancelledThread.joinable()) d.cancelledThread.join();  // ended before sdVideoThread started
  d.cancelledThread = std::move(d.sdVideoThread);
}

void SDFilePlayer::myThreadUpdateUI_OpenBtn() {
  log::system("Thread Finished");
  impl_->config.bridge.updateUI_hideOpenBtn();
}

std::optional<std::string> SDFilePlayer::GetVideoEnd() const {
  switch (impl_->videoEnd.load()) {
    case VIDEO_END_FALSE: return std::string("false");
    case VIDEO_END_TRUE: return std::string("true");
    default: return std::nullopt;
  }
}

std::optional<std::array<std::string, 2>> SDFilePlayer::GetGPSData_Analy() const {
  return impl_->telemetry.GetGPSData_Analy();
}

FrameDecoder::Counters SDFilePlayer::mainCounters() const { return impl_->decoder.mainCounters(); }
FrameDecoder::Counters SDFilePlayer::subCounters() const { return impl_->decoder.subCounters(); }

}  // namespace q58::player
