#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "card/CardAccess.h"
#include "platform/PageBridge.h"

namespace q58::player {

// The raw-card player: plays one data unit of the card or one ".sd" recording file at a
// time on its own playback thread, with transport driven from the command server.
// Thread: transport operations from any one thread at a time (the connection queue or the
// main thread); decoding and reading on the playback thread.
class SDFilePlayer {
 public:
  struct Config {
    platform::PageBridge& bridge;
    card::CardAccess& card;
    std::string confPath;  // PlayerConf.js, rewritten by the card's list read
  };

  explicit SDFilePlayer(Config config);
  ~SDFilePlayer();
  SDFilePlayer(const SDFilePlayer&) = delete;
  SDFilePlayer& operator=(const SDFilePlayer&) = delete;

  void initSDFileVideo(const std::string& path);
  void playSDFileVideo();
  void pauseSDFileVideo();
  void stopSDFileVideo();
  void forwardSDFileVideo();
  void backwardSDFileVideo();
  void backtrackSDFileVideo();
  void setRate(double rate);

  // "true" once the playback thread has ended, "false" while it runs; none before.
  std::optional<std::string> GetVideoEnd() const;
  // The telemetry pair; none before the first forward reading.
  std::optional<std::array<std::string, 2>> GetGPSData_Analy() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q58::player
