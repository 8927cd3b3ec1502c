#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "card/CardAccess.h"
#include "platform/PageBridge.h"
#include "player/FrameDecoder.h"
#include "player/PlaybackClock.h"

namespace q58::player {

// The raw-card player: plays one data unit of the card or one ".sd" recording file at a
// time on its own playback thread, with transport driven from the command server.
// Thread: transport operations from any one thread at a time (the connection queue or the
// main thread); decoding and reading on the playback thread. At most one playback thread
// runs; it is always joined, never left running behind the player.
class SDFilePlayer {
 public:
  struct Config {
    platform::PageBridge& bridge;
    card::CardAccess& card;
    std::string confPath;  // PlayerConf.js, rewritten by the card's list read
  };

  explicit SDFilePlayer(Config config);
  // Tests and benchmarks pass a clock that does not wait for real time.
  SDFilePlayer(Config config, std::shared_ptr<PlaybackClock> clock);
  ~SDFilePlayer();  // stops playback, joins the thread, frees the decoders
  SDFilePlayer(const SDFilePlayer&) = delete;
  SDFilePlayer& operator=(const SDFilePlayer&) = delete;

  // Starts playing path (a recording file or a card unit path "<chunk file>?<unit>"), or,
  // for a path containing "ReadUnpartitionedSpace", runs the card's list read. Stops the
  // previous playback and waits one second and until its thread has ended first.
  void initSDFileVideo(const std::string& path);
  void playSDFileVideo();
  void pauseSDFileVideo();
  void stopSDFileVideo();
  void forwardSDFileVideo();
  void backwardSDFileVideo();
  void backtrackSDFileVideo();
  void setRate(double rate);

  // Asks the playing recording to jump to the key frame at or before seconds, keeping
  // the direction; false when nothing plays. Taken up at the next page boundary.
  bool seek(double seconds);
  // The timeline of the recording last started: the main frame last handed on and the
  // recording's length, in seconds; playing while a playback runs and is not paused.
  struct Timeline {
    double position = 0;
    double duration = 0;
    bool playing = false;
  };
  Timeline timeline() const;
  // The path last given to initSDFileVideo (a card unit path keeps its "?" and unit).
  std::string startedPath() const;

  // "true" once the playback thread has ended, "false" while it runs; none before.
  std::optional<std::string> GetVideoEnd() const;
  // The telemetry pair; none before the first forward reading.
  std::optional<std::array<std::string, 2>> GetGPSData_Analy() const;

  // Marks the playback thread cancelled and forgets it (it is joined at the next start or
  // when the player ends); the thread ends when it sees playback stopped.
  void cancelVideoThread();
  // Logs "Thread Finished" and hides the page's open button. Thread: main.
  void myThreadUpdateUI_OpenBtn();

  // Frames decoded and shown so far, per stream. Thread: any.
  FrameDecoder::Counters mainCounters() const;
  FrameDecoder::Counters subCounters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q58::player
