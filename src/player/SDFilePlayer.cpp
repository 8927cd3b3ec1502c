#include "player/SDFilePlayer.h"

#include "platform/Log.h"

namespace q58::player {

struct SDFilePlayer::Impl {
  explicit Impl(Config c) : config(std::move(c)) {}
  Config config;
};

SDFilePlayer::SDFilePlayer(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
SDFilePlayer::~SDFilePlayer() = default;

void SDFilePlayer::initSDFileVideo(const std::string& path) { log::system("initSDFileVideo {}", path); }
void SDFilePlayer::playSDFileVideo() {}
void SDFilePlayer::pauseSDFileVideo() {}
void SDFilePlayer::stopSDFileVideo() {}
void SDFilePlayer::forwardSDFileVideo() {}
void SDFilePlayer::backwardSDFileVideo() {}
void SDFilePlayer::backtrackSDFileVideo() {}
void SDFilePlayer::setRate(double) {}
std::optional<std::string> SDFilePlayer::GetVideoEnd() const { return std::nullopt; }
std::optional<std::array<std::string, 2>> SDFilePlayer::GetGPSData_Analy() const { return std::nullopt; }

}  // namespace q58::player
