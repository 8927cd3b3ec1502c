// Playing a trip across its members, ".sd" files and card units (a card image read
// directly), with easy and camera-like 1280x720 + 640x480 pictures at 30 fps:
//  - during paced play at rate 1, the longest interval between two shown main pictures
//    across a member boundary, beside its anchor, the longest interval inside a member;
//  - a seek to a trip time in another member (a card unit copy included when that member
//    was not fetched ahead): the time until its picture is shown.
//
// usage: bench_crossing [frames per member, default 90] [easy | camera-like: that case only]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CardImage.h"
#include "SdRecording.h"
#include "card/CardAccess.h"
#include "platform/fake/NullPageBridge.h"
#include "player/SDFilePlayer.h"

namespace {

using namespace q58;
using bench::Clock;

constexpr int MEMBERS = 3;

class TimingBridge final : public platform::NullPageBridge {
 public:
  void setMainImage(platform::Image) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    times_.push_back(now);
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  void performOnMainThread(std::function<void()> work) override { work(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

struct Trip {
  std::vector<std::string> members;
  std::string devicePath;  // the card image, for card units
  std::string chunkPath;
};

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Gaps {
  double insideMs = 0, acrossMs = 0;
  std::size_t shown = 0;
};

Gaps playAcross(const Trip& trip, int frames) {
  TimingBridge bridge;
  card::CardAccess::Config cardConfig;
  cardConfig.devicePath = trip.devicePath.empty() ? "/nonexistent" : trip.devicePath;
  cardConfig.chunkPath = trip.chunkPath;
  card::CardAccess card(cardConfig);
  player::SDFilePlayer player({bridge, card, trip.chunkPath + ".conf.js"});
  player.initSDFileTrip(trip.members, 0);
  if (!waitFor([&] { return player.GetVideoEnd() == "true"; }, std::chrono::seconds(120))) {
    throw std::runtime_error("the trip did not end");
  }
  const std::vector<Clock::time_point> times = bridge.times();
  Gaps gaps;
  gaps.shown = times.size();
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double gap = bench::milliseconds(times[i] - times[i - 1]);
    // Picture i is the first of a member when every picture came.
    const bool boundary = times.size() == static_cast<std::size_t>(frames * MEMBERS) && i % frames == 0;
    double& slot = boundary ? gaps.acrossMs : gaps.insideMs;
    slot = std::max(slot, gap);
  }
  return gaps;
}

// Seeks from member 0 into later members at several times; milliseconds to the picture.
std::vector<double> seekLatencies(const Trip& trip) {
  std::vector<double> out;
  const double times[] = {0.5, 1.7, 2.2, 0.1};
  for (int i = 0; i < 4; ++i) {
    TimingBridge bridge;
    card::CardAccess::Config cardConfig;
    cardConfig.devicePath = trip.devicePath.empty() ? "/nonexistent" : trip.devicePath;
    cardConfig.chunkPath = trip.chunkPath;
    card::CardAccess card(cardConfig);
    player::SDFilePlayer player({bridge, card, trip.chunkPath + ".conf.js"});
    player.initSDFileTrip(trip.members, 0);
    if (!waitFor([&] { return bridge.times().size() >= 15; }, std::chrono::seconds(30))) {
      throw std::runtime_error("no pictures");
    }
    // Member 2 is not the one fetched ahead (member 1 is), member 1 is.
    const std::size_t member = i % 2 == 0 ? 2 : 1;
    const std::size_t before = bridge.times().size();
    const auto asked = Clock::now();
    player.seekMember(member, times[i]);
    if (!waitFor([&] { return player.timeline().member == member && bridge.times().size() > before + 1; },
                 std::chrono::seconds(30))) {
      throw std::runtime_error("the seek showed nothing");
    }
    // The first picture after the member changed.
    const std::vector<Clock::time_point> shown = bridge.times();
    Clock::time_point first = shown.back();
    for (std::size_t k = before; k < shown.size(); ++k) {
      if (shown[k] > asked) {
        first = shown[k];
        break;
      }
    }
    out.push_back(bench::milliseconds(first - asked));
    player.stopSDFileVideo();
  }
  return out;
}

void runCase(const char* label, bool cameraLike, int frames, const std::filesystem::path& dir) {
  std::printf("== %s: %d members of %d frames (1280x720 and 640x480, 30 fps, key frame every 30)\n", label, MEMBERS,
              frames);
  Trip files, units;
  fixtures::CardImage image;
  for (int k = 0; k < MEMBERS; ++k) {
    fixtures::SdRecordingOptions options;
    options.frameCount = frames;
    options.cameraLike = cameraLike;
    options.firstFrameNumber = frames * k;
    options.second = 3 * k;
    const fixtures::SdRecording recording = fixtures::makeSdRecording(options);
    const std::string sd = (dir / (std::string(label) + std::to_string(k) + ".sd")).string();
    fixtures::writeSdFile(sd, recording);
    files.members.push_back(sd);
    const std::vector<std::vector<std::uint8_t>> pieces = fixtures::dataUnits(recording);
    if (pieces.size() != 1) throw std::runtime_error("a member larger than one card unit: use fewer frames");
    fixtures::CardSlot slot;
    slot.recordStart = k == 0 ? 1 : 0;
    slot.content = pieces.front();
    image.slots.push_back(slot);
  }
  files.chunkPath = (dir / "tmpVideo.sd").string();
  units.chunkPath = files.chunkPath;
  units.devicePath = (dir / (std::string(label) + "-card.img")).string();
  std::string error;
  if (!fixtures::writeCardImage(units.devicePath, image, &error)) throw std::runtime_error(error);
  for (int k = 0; k < MEMBERS; ++k) units.members.push_back(units.chunkPath + "?" + std::to_string(24 + k));

  for (const auto& [name, trip] : {std::pair<const char*, const Trip&>{".sd files", files}, {"card units", units}}) {
    const Gaps gaps = playAcross(trip, frames);
    std::printf("%-12s %-10s paced play: longest interval across a boundary %.1f ms (target <= 66.7), inside a member "
                "%.1f ms (anchor), %zu of %d pictures  [%s]\n",
                label, name, gaps.acrossMs, gaps.insideMs, gaps.shown, frames * MEMBERS, bench::loadNote().c_str());
    const bench::Spread seeks = bench::spread(seekLatencies(trip));
    std::printf("%-12s %-10s seek into another member: median %.0f ms, worst %.0f ms of 4 (target <= 150)  [%s]\n",
                label, name, seeks.median, seeks.worst, bench::loadNote().c_str());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 90;
  const std::string only = argc > 2 ? argv[2] : "";
  return bench::runInScratchFolder("bench_crossing", [&](const std::filesystem::path& dir) {
    if (only != "camera-like") runCase("easy", false, frames, dir);
    if (only != "easy") runCase("camera-like", true, frames, dir);
  });
}
