#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player/FrameDecoder.h"
#include "player/PageFile.h"
#include "player/PlaybackEngine.h"
#include "player/RecordingIndex.h"
#include "player/SDFilePlayer.h"
#include "telemetry/RawTelemetry.h"

namespace q58::player {

class TripMembers;

// What GetVideoEnd answers: nothing before the first start, then "false" or "true".
enum VideoEndState : int { VIDEO_END_NONE, VIDEO_END_FALSE, VIDEO_END_TRUE };

// The state of an SDFilePlayer, shared by its transport operations (SDFilePlayer.cpp)
// and its playback thread (SDFilePlayerThread.cpp).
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
                                                       IndexBuilder& index, PlaybackEngine& engine);
  void start(const std::string& path);
  void stop();
  void cancelVideoThread();
  std::vector<std::uint8_t> neighbourPages(TripMembers& trip, std::size_t k, PageFile& file, IndexBuilder& index,
                                           FileKind kind, PageFile::Side side);
  IndexBuilder indexRecording(const std::string& filePath, FileKind kind, PageFile& file);
  // Waits up to bound until no playback thread of this player runs; true when none does.
  bool waitForThreadEnd(std::chrono::steady_clock::duration bound);
  // Runs the card's list read on the list reader; one already under way takes this one.
  void startListRead();
  // Waits until no list read runs or playback is stopped. Thread: the playback thread.
  void waitForListRead();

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
  std::string sdFilePath;            // guarded by pathMutex
  std::string startedPath;           // guarded by pathMutex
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

  // The card's list read, on a thread of its own so that the connection queue never waits
  // for the card: reading is true from its start to its end, guarded by listMutex. A
  // playback of card units waits for it on the playback thread (both write the chunk
  // file); the thread is joined by the next list read or the player's end.
  std::mutex listMutex;
  std::condition_variable listChanged;
  bool listReading = false;
  std::thread listThread;
  std::atomic<bool> ending{false};  // the player is going: the list read's tail look stops

  // Playback threads started and not yet at their end; each signals its end here, so a
  // start can wait for it with a bound instead of joining blindly.
  std::mutex runningMutex;
  std::condition_variable runningChanged;
  int running = 0;  // guarded by runningMutex
};

}  // namespace q58::player
