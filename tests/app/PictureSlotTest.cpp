// Pictures handed to the window from the playback thread: however fast decoding runs and
// however slow the main thread is, at most one picture per button waits for it.
#include <thread>

#include "AppTestSupport.h"
#include "SdRecording.h"
#include "player/SDFilePlayer.h"

namespace q58::testing {
namespace {

using namespace std::chrono_literals;

class PictureSlot : public AppFixture {};

int frameNumber(const platform::Image& image) {
  return fixtures::readTestPictureNumber(image.rgb.data(), image.bytesPerRow, image.width, image.height);
}

TEST_F(PictureSlot, UnpacedPlaybackLeavesAtMostOnePictureWaitingPerButton) {
  // Unpaced: a rate that is no number reaches the player as 0, or pages whose frame rate
  // byte is 0. The main thread runs nothing while the whole recording plays.
  fixtures::SdRecordingOptions options;
  options.mainWidth = 176;
  options.mainHeight = 144;
  options.subWidth = 160;
  options.subHeight = 120;
  options.frameCount = 240;
  const fixtures::SdRecording recording = fixtures::makeSdRecording(options);
  constexpr int LAST_SHOWN = 239;  // the file's end completes the last frame

  struct Case {
    const char* name;
    double rate;
    bool frameRateZero;
  } cases[] = {{"rate read as 0", 0.0, false}, {"frame rate byte 0", 1.0, true}};

  app::WGAppDelegate& bridge = makeDelegate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::SdRecording copy = recording;
    if (c.frameRateZero) {
      for (std::size_t p = 0; p < copy.pageCount(); ++p)
        copy.pages[p * fixtures::SD_PAGE_SIZE + fixtures::SD_PAGE_DATA_SIZE + 20] = 0;  // frame rate
    }
    const std::string path = (root / (std::string(c.frameRateZero ? "fps0" : "rate0") + ".sd")).string();
    fixtures::writeSdFile(path, copy);

    desktop.runPosted();
    desktop.mainPicture.reset();
    desktop.subPicture.reset();
    player::SDFilePlayer player({bridge, *cardAccess, (root / "Documents" / "PlayerConf.js").string()});
    player.initSDFileVideo(path);
    player.setRate(c.rate);
    // hideLoading and one picture per button at most; without the slot every frame
    // would wait here with its own picture.
    std::size_t most = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (player.GetVideoEnd() != "true" && std::chrono::steady_clock::now() < deadline) {
      most = std::max(most, desktop.postedCount());
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(player.GetVideoEnd(), "true");
    most = std::max(most, desktop.postedCount());
    EXPECT_LE(most, 3u);
    EXPECT_EQ(player.mainCounters().shown, static_cast<std::uint64_t>(LAST_SHOWN + 1));

    // The picture that waited is the latest one.
    desktop.runPosted();
    ASSERT_TRUE(desktop.mainPicture);
    ASSERT_TRUE(desktop.subPicture);
    EXPECT_EQ(frameNumber(*desktop.mainPicture), LAST_SHOWN);
    EXPECT_EQ(frameNumber(*desktop.subPicture), LAST_SHOWN);
  }
}

}  // namespace
}  // namespace q58::testing
