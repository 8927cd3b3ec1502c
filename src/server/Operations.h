#pragma once
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "player/SDFilePlayer.h"
#include "telemetry/Telemetry.h"

namespace q58::server {

// What the commands ask of the raw-card player. The server drives the one SDFilePlayer
// through SDFilePlayerOperations; tests substitute a recorder.
// Thread: as the player's own operations (the connection queue, or the main thread for
// the open-file flow).
class PlayerOperations {
 public:
  virtual ~PlayerOperations() = default;
  virtual void initSDFileVideo(const std::string& path) = 0;
  virtual void playSDFileVideo() = 0;
  virtual void pauseSDFileVideo() = 0;
  virtual void stopSDFileVideo() = 0;
  virtual void forwardSDFileVideo() = 0;
  virtual void backwardSDFileVideo() = 0;
  virtual void backtrackSDFileVideo() = 0;
  virtual void setRate(double rate) = 0;
  // One picture forward or back while paused; false when no playback is paused.
  virtual bool stepSDFileVideo(player::StepDirection direction) = 0;
  virtual std::optional<std::string> GetVideoEnd() = 0;
  virtual std::optional<std::array<std::string, 2>> GetGPSData_Analy() = 0;
  // The raw player's timeline, seeking, and the path it was last started with (a card
  // unit path keeps its unit). Players without them (test recorders) answer as idle.
  virtual player::SDFilePlayer::Timeline timeline() { return {}; }
  virtual bool seek(double /*seconds*/) { return false; }
  virtual std::string startedPath() { return {}; }
  // A trip: plays the members in order as one recording, from member startMember. Players
  // without trips play that member alone.
  virtual void initSDFileTrip(std::vector<std::string> memberPaths, std::size_t startMember) {
    initSDFileVideo(memberPaths.at(startMember));
  }
  // Jumps to the key frame at or before seconds of a member of the trip playing; false
  // when nothing plays.
  virtual bool seekMember(std::size_t /*member*/, double seconds) { return seek(seconds); }
  // The member paths of the trip last started; empty for players without trips.
  virtual std::vector<std::string> tripMembers() { return {}; }
  // The key-frame index of the recording started last; none before its scan ends.
  virtual std::shared_ptr<const player::RecordingIndex> keyFrameIndex() { return nullptr; }
};

// What the commands ask of the telemetry state. Thread: the connection queue only.
class TelemetryOperations {
 public:
  virtual ~TelemetryOperations() = default;
  virtual std::optional<std::string> openFile(const std::string& path) = 0;
  virtual bool hasExtractor() = 0;
  virtual std::string GetGPSdata(const std::string& position) = 0;
  virtual std::string GetGPSdata_SD(const telemetry::TelemetryPair& pair) = 0;
};

class SDFilePlayerOperations final : public PlayerOperations {
 public:
  explicit SDFilePlayerOperations(player::SDFilePlayer& player) : player_(player) {}
  void initSDFileVideo(const std::string& path) override { player_.initSDFileVideo(path); }
  void playSDFileVideo() override { player_.playSDFileVideo(); }
  void pauseSDFileVideo() override { player_.pauseSDFileVideo(); }
  void stopSDFileVideo() override { player_.stopSDFileVideo(); }
  void forwardSDFileVideo() override { player_.forwardSDFileVideo(); }
  void backwardSDFileVideo() override { player_.backwardSDFileVideo(); }
  void backtrackSDFileVideo() override { player_.backtrackSDFileVideo(); }
  void setRate(double rate) override { player_.setRate(rate); }
  bool stepSDFileVideo(player::StepDirection direction) override { return player_.stepSDFileVideo(direction); }
  std::optional<std::string> GetVideoEnd() override { return player_.GetVideoEnd(); }
  std::optional<std::array<std::string, 2>> GetGPSData_Analy() override { return player_.GetGPSData_Analy(); }
  player::SDFilePlayer::Timeline timeline() override { return player_.timeline(); }
  bool seek(double seconds) override { return player_.seek(seconds); }
  std::string startedPath() override { return player_.startedPath(); }
  void initSDFileTrip(std::vector<std::string> memberPaths, std::size_t startMember) override {
    player_.initSDFileTrip(std::move(memberPaths), startMember);
  }
  bool seekMember(std::size_t member, double seconds) override { return player_.seekMember(member, seconds); }
  std::vector<std::string> tripMembers() override { return player_.tripMembers(); }
  std::shared_ptr<const player::RecordingIndex> keyFrameIndex() override { return player_.keyFrameIndex(); }

 private:
  player::SDFilePlayer& player_;
};

class TelemetryServiceOperations final : public TelemetryOperations {
 public:
  explicit TelemetryServiceOperations(telemetry::TelemetryService& service) : service_(service) {}
  std::optional<std::string> openFile(const std::string& path) override { return service_.openFile(path); }
  bool hasExtractor() override { return service_.hasExtractor(); }
  std::string GetGPSdata(const std::string& position) override { return service_.GetGPSdata(position); }
  std::string GetGPSdata_SD(const telemetry::TelemetryPair& pair) override { return service_.GetGPSdata_SD(pair); }

 private:
  telemetry::TelemetryService& service_;
};

}  // namespace q58::server
