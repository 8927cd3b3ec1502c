#include "player/SDFilePlayer.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "card/CardList.h"
#include "platform/Log.h"
#include "player/CardTail.h"
#include "player/SDFilePlayerImpl.h"

namespace q58::player {
namespace {

// How long a start or the player's end waits for a stopped playback thread. It ends
// within a page and a frame; one that takes longer is blocked in the system (a card
// copy waiting for its password prompt, a read from a hung device).
constexpr std::chrono::seconds THREAD_END_BOUND{2};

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

// The playback thread uses the page bridge and the card, which go soon after the player:
// it is always joined, however long it takes. A thread blocked in the system cannot hold
// the program for good: once quitting has begun, the quit guard ends the process.
SDFilePlayer::~SDFilePlayer() {
  impl_->ending = true;
  {
    std::lock_guard lock(impl_->listMutex);
    impl_->stopAsked = true;
  }
  impl_->listChanged.notify_all();
  impl_->transport.playVideo = false;
  cancelVideoThread();
  // The card list's worker uses the card and the page bridge too: joined the same way.
  if (impl_->listThread.joinable()) {
    {
      std::unique_lock lock(impl_->listMutex);
      if (!impl_->listChanged.wait_for(lock, THREAD_END_BOUND, [this] { return !impl_->listReading; }))
        log::system("card list read still busy at the end; waiting for it to end");
    }
    impl_->listThread.join();
  }
  if (!impl_->waitForThreadEnd(THREAD_END_BOUND))
    log::system("playback thread still busy at the end; waiting for it to end");
  std::lock_guard lock(impl_->threadMutex);
  if (impl_->cancelledThread.joinable()) impl_->cancelledThread.join();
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
    // The member first: the thread reads it before the time. Always named, even the one
    // shown: the thread may cross into the next one before it takes the seek, and a seek
    // asked before this one for another member must not carry this one's time there.
    d.seekMemberTo = member;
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
    d.startListRead();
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

void SDFilePlayer::Impl::startListRead() {
  std::lock_guard lock(listMutex);
  if (listReading) {
    log::system("card list read under way; the page is told when it ends");
    return;
  }
  if (listThread.joinable()) listThread.join();  // ended: listReading is false
  listReading = true;
  listThread = std::thread([keep = shared_from_this()]() mutable {
    Impl& d = *keep;
    try {
      card::GetSDList(d.config.card, d.config.bridge, d.config.confPath,
                      [&d](card::CardAccess& card, std::uint32_t lastListed) {
                        return findCardTail(card, lastListed, [&d] { return !d.ending.load(); });
                      });
    } catch (const std::exception& failure) {
      log::system("card list read failed: {}", failure.what());
    }
    {
      std::lock_guard ended(d.listMutex);
      d.listReading = false;
    }
    d.listChanged.notify_all();
    keep.reset();  // the last owner when the player has gone meanwhile
  });
}

void SDFilePlayer::Impl::waitForListRead() {
  std::unique_lock lock(listMutex);
  listChanged.wait(lock, [this] { return !listReading || stopAsked.load(); });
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
  {
    // Under the lock, so that a playback thread waiting for the list read sees it.
    std::lock_guard lock(listMutex);
    stopAsked = true;
  }
  listChanged.notify_all();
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
