#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/CardAccess.h"
#include "platform/PageBridge.h"
#include "player/FrameDecoder.h"
#include "player/PlaybackClock.h"
#include "player/PlaybackEngine.h"

namespace q58::player {

struct RecordingIndex;

// The raw-card player: plays one data unit of the card or one ".sd" recording file at a
// time on its own playback thread, with transport driven from the command server.
// Thread: transport operations from any one thread at a time (the connection queue or the
// main thread); decoding and reading on the playback thread. At most one playback thread
// runs. It is joined before the next starts (a start waits two seconds at most: one blocked
// in the system keeps the decoders, and nothing new starts) and always when the player
// ends.
class SDFilePlayer {
 public:
  struct Config {
    platform::PageBridge& bridge;
    card::CardAccess& card;
    std::string confPath;  // PlayerConf.js, rewritten by the card's list read
    // Memory for the decoded pictures that reverse play and frame steps keep.
    std::size_t groupCacheBytes = DEFAULT_GROUP_CACHE_BYTES;
  };

  explicit SDFilePlayer(Config config);
  // Tests and benchmarks pass a clock that does not wait for real time.
  SDFilePlayer(Config config, std::shared_ptr<PlaybackClock> clock);
  // Stops playback and joins the thread, however long it takes: the thread uses the bridge
  // and the card, which the caller may end next. (The program's quit bound ends a process
  // whose thread stays blocked in the system.)
  ~SDFilePlayer();
  SDFilePlayer(const SDFilePlayer&) = delete;
  SDFilePlayer& operator=(const SDFilePlayer&) = delete;

  // Starts playing path (a recording file or a card unit path "<chunk file>?<unit>"), or,
  // for a path containing "ReadUnpartitionedSpace", starts the card's list read on the
  // player's list reader and returns at once (the page is told when the list is written;
  // a list read under way takes a second request). Stops the previous playback and waits
  // until its thread has ended first (a stop gives up a card copy under way); when it has
  // not ended within two seconds (blocked in the system), logs it and starts nothing.
  void initSDFileVideo(const std::string& path);
  // Starts playing a trip: the member paths (recording files or card unit paths) play in
  // order as one recording, from the first picture of startMember. initSDFileVideo(path) is
  // a trip of that one path. An empty list or a start past its end starts nothing.
  void initSDFileTrip(std::vector<std::string> memberPaths, std::size_t startMember);
  void playSDFileVideo();
  void pauseSDFileVideo();
  void stopSDFileVideo();
  void forwardSDFileVideo();
  void backwardSDFileVideo();
  void backtrackSDFileVideo();
  void setRate(double rate);
  // While paused: asks for one picture forward or back of both streams, taken by the
  // playback thread in order. False, and nothing asked, when no playback is paused.
  bool stepSDFileVideo(StepDirection direction);

  // Asks the playing recording to jump to the key frame at or before seconds, keeping
  // the direction; false when nothing plays. Taken up at the next page boundary.
  bool seek(double seconds);
  // Jumps to the key frame at or before seconds into the trip's member, starting that
  // member when another one plays or playback has ended. False when member is not one of
  // the trip's or no trip was started.
  bool seekMember(std::size_t member, double seconds);
  // The timeline of the recording last started: the main frame last handed on and the
  // recording's length, in seconds; playing while a playback runs and is not paused.
  struct Timeline {
    double position = 0;
    double duration = 0;
    bool playing = false;
    std::size_t member = 0;  // index of the member shown into the trip's member list
  };
  Timeline timeline() const;
  // The member paths of the trip last started (one for initSDFileVideo).
  std::vector<std::string> tripMembers() const;
  // The path last given to initSDFileVideo (a card unit path keeps its "?" and unit).
  std::string startedPath() const;
  // Where the frames of that recording begin, once its scan has ended; none before.
  std::shared_ptr<const RecordingIndex> keyFrameIndex() const;

  // "true" once the playback thread has ended, "false" while it runs; none before.
  std::optional<std::string> GetVideoEnd() const;
  // The telemetry pair; none before the first forward reading.
  std::optional<std::array<std::string, 2>> GetGPSData_Analy() const;

  // Marks the playback thread cancelled and forgets it (it is joined at the next start or
  // when the player ends); the thread ends when it sees playback stopped.
  void cancelVideoThread();
  // Logs "Thread Finished" and hides the page's open button. Thread: main.
  void myThreadUpdateUI_OpenBtn();

  // Playback threads of all players that have not yet ended, for tests. Thread: any.
  static int playbackThreadsAlive();

  // Frames decoded and shown so far, per stream. Thread: any.
  FrameDecoder::Counters mainCounters() const;
  FrameDecoder::Counters subCounters() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the playback thread
};

}  // namespace q58::player
