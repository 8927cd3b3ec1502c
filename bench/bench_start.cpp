// Start latency: how soon a started recording shows its first picture, and how long the
// card's list read takes beside dd copying the same 32 MiB.
//
// First picture: from initSDFileVideo (what "/start_sd_player.html" calls) to the first
// main picture handed to the window, for a recording file of easy and of camera-like
// pictures, with the player idle and while another recording plays (the user clicks the
// next one), and for a card unit (its 16 MiB copied into the chunk file first).
// Card list read: units 8 and 9 copied from a card image of a full 32 GB card (1,900 data
// units in the mark table), the mark table scanned and PlayerConf.js written, beside
// `dd if=<image> of=<file> bs=16M skip=8 count=2`, alternately, in the same run.
//
// usage: bench_start [runs, default 9] [first|list: only that part]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CardImage.h"
#include "SdRecording.h"
#include "card/CardAccess.h"
#include "card/CardList.h"
#include "platform/fake/NullPageBridge.h"
#include "player/SDFilePlayer.h"

namespace {

using namespace q58;
using bench::Clock;
using bench::milliseconds;
using bench::spread;
using bench::Spread;
namespace fs = std::filesystem;

constexpr int CARD_DATA_UNITS = 1900;
constexpr int FIRST_NUMBER_OF_NEXT = 1000;  // frame numbers of the recording started second

// Notes when a main picture of at least a given frame number reaches the window.
class TimingBridge final : public platform::NullPageBridge {
 public:
  void expect(int firstNumber) {
    std::lock_guard lock(mutex_);
    firstNumber_ = firstNumber;
    shownAt_.reset();
  }
  void setMainImage(platform::Image image) override {
    const int number = fixtures::readTestPictureNumber(image.rgb.data(), image.bytesPerRow, image.width, image.height);
    std::lock_guard lock(mutex_);
    if (!shownAt_ && number >= firstNumber_) {
      shownAt_ = Clock::now();
      changed_.notify_all();
    }
  }
  std::optional<Clock::time_point> waitShown(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return shownAt_.has_value(); });
    return shownAt_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int firstNumber_ = 0;
  std::optional<Clock::time_point> shownAt_;
};

// The first main picture of path, in milliseconds after the start; with `playing`, the
// start comes while that recording plays.
double firstPicture(player::SDFilePlayer& player, TimingBridge& bridge, const std::string& path,
                    const std::string& playing) {
  if (!playing.empty()) {
    bridge.expect(0);
    player.initSDFileVideo(playing);
    if (!bridge.waitShown(std::chrono::seconds(20))) throw std::runtime_error("nothing shown of " + playing);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  bridge.expect(playing.empty() ? 0 : FIRST_NUMBER_OF_NEXT);
  const auto start = Clock::now();
  player.initSDFileVideo(path);
  const auto shown = bridge.waitShown(std::chrono::seconds(20));
  if (!shown) throw std::runtime_error("nothing shown of " + path);
  const double ms = milliseconds(*shown - start);
  player.stopSDFileVideo();
  return ms;
}

void firstPictures(const fs::path& dir, int runs) {
  std::printf("First picture after the start command (median and worst of %d):\n", runs);
  for (const bool camera : {false, true}) {
    const char* label = camera ? "camera-like" : "easy";
    fixtures::SdRecordingOptions options;
    options.frameCount = 150;
    options.cameraLike = camera;
    const fixtures::SdRecording first = fixtures::makeSdRecording(options);
    options.firstFrameNumber = FIRST_NUMBER_OF_NEXT;
    const fixtures::SdRecording next = fixtures::makeSdRecording(options);
    const std::string firstPath = (dir / (std::string(label) + "-a.sd")).string();
    const std::string nextPath = (dir / (std::string(label) + "-b.sd")).string();
    fixtures::writeSdFile(firstPath, first);
    fixtures::writeSdFile(nextPath, next);

    // A card image holding the next recording in its first data unit.
    const std::string image = (dir / (std::string(label) + "-card.img")).string();
    const auto units = fixtures::dataUnits(next);
    fixtures::CardImage card;
    fixtures::CardSlot slot;
    slot.recordStart = 1;
    slot.content = units.at(0);
    card.slots.push_back(slot);
    std::string error;
    if (!fixtures::writeCardImage(image, card, &error)) throw std::runtime_error(error);

    TimingBridge bridge;
    card::CardAccess::Config cardConfig;
    cardConfig.devicePath = image;
    cardConfig.chunkPath = (dir / "tmpVideo.sd").string();
    card::CardAccess access(cardConfig);
    access.authorizeCardAccess();
    player::SDFilePlayer player({bridge, access, (dir / "PlayerConf.js").string()});

    std::vector<double> idle, switching, unit;
    for (int i = 0; i < runs; ++i) {
      idle.push_back(firstPicture(player, bridge, firstPath, ""));
      switching.push_back(firstPicture(player, bridge, nextPath, firstPath));
      unit.push_back(firstPicture(player, bridge, cardConfig.chunkPath + "?24", ""));
    }
    const Spread a = spread(idle), b = spread(switching), c = spread(unit);
    std::printf("%-12s recording file, player idle:          %6.1f ms (worst %6.1f)  target <= 150\n", label,
                a.median, a.worst);
    std::printf("%-12s recording file, another one playing:  %6.1f ms (worst %6.1f)  target <= 150\n", label,
                b.median, b.worst);
    std::printf("%-12s card unit (16 MiB copied first):      %6.1f ms (worst %6.1f)  [%s]\n", label, c.median, c.worst,
                bench::loadNote().c_str());
  }
}

void listRead(const fs::path& dir, int runs) {
  const std::string image = (dir / "full-card.img").string();
  fixtures::CardImage card;
  for (int k = 0; k < CARD_DATA_UNITS; ++k) {
    fixtures::CardSlot slot;
    slot.firstTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, 30, k * 60);
    slot.lastTime = fixtures::recordTimeShownAt(2014, 5, 1, 16, 30, k * 60 + 59);
    slot.recordStart = k % 10 == 0 ? 1 : 0;
    card.slots.push_back(slot);
  }
  std::string error;
  if (!fixtures::writeCardImage(image, card, &error)) throw std::runtime_error(error);

  platform::NullPageBridge bridge;
  card::CardAccess::Config cardConfig;
  cardConfig.devicePath = image;
  cardConfig.chunkPath = (dir / "tmpVideo.sd").string();
  card::CardAccess access(cardConfig);
  const std::string conf = (dir / "PlayerConf.js").string();
  const std::vector<std::string> dd{"dd", "if=" + image, "of=" + (dir / "dd-copy.bin").string(), "bs=16M", "skip=8",
                                    "count=2", "status=none"};

  // The list read prints each label on standard output; here that goes to /dev/null,
  // as it does for a player started from the desktop.
  std::fflush(stdout);
  const int savedStdout = ::dup(STDOUT_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<double> ours, theirs, copies;
  for (int i = 0; i < runs; ++i) {
    ::dup2(devNull, STDOUT_FILENO);
    const auto start = Clock::now();
    card::GetSDList(access, bridge, conf);
    std::fflush(stdout);
    ours.push_back(milliseconds(Clock::now() - start));
    ::dup2(savedStdout, STDOUT_FILENO);
    theirs.push_back(1e3 * bench::runCommand(dd));
    const auto copyStart = Clock::now();
    access.readCardUnits(card::MARKTABLE_FIRST_UNIT, card::MARKTABLE_UNIT_COUNT);
    copies.push_back(milliseconds(Clock::now() - copyStart));
  }
  ::close(devNull);
  ::close(savedStdout);
  if (fs::file_size(conf) < 1000) throw std::runtime_error("the list read wrote no list");
  const Spread a = spread(ours), b = spread(theirs);
  std::printf("\nCard list read (%d data units; the same work for any pictures), median and worst of %d:\n",
              CARD_DATA_UNITS, runs);
  std::printf("list read (units 8-9 copied, mark table scanned, script written): %6.1f ms (worst %6.1f)\n", a.median,
              a.worst);
  const Spread copy = spread(copies);
  std::printf("  of which the copy of units 8-9 alone:                          %6.1f ms (worst %6.1f)\n",
              copy.median, copy.worst);
  std::printf("dd copying the same 32 MiB:                                       %6.1f ms (worst %6.1f)\n", b.median,
              b.worst);
  std::printf("ratio:                                                            %6.2f (target <= 1.20)  [%s]\n",
              a.median / b.median, bench::loadNote().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string only = argc > 2 ? argv[2] : "";
  return bench::runInScratchFolder("bench_start", [&](const fs::path& dir) {
    if (only.empty() || only == "first") firstPictures(dir, runs);
    if (only.empty() || only == "list") listRead(dir, runs);
  });
}
