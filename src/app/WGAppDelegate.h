#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card/CardAccess.h"
#include "pagescripts/Recordings.h"
#include "pagescripts/Scripts.h"
#include "platform/Desktop.h"
#include "platform/Folders.h"
#include "platform/PageBridge.h"
#include "player/SDFilePlayer.h"
#include "server/CommandServer.h"
#include "telemetry/Telemetry.h"

namespace q58::app {

// The application delegate: brings the program up (working files, first page, server,
// discovery, PlayerConf.js, main page) and is the page bridge through which the other
// layers change the window and call the page.
// Thread: owned by the main thread. The PageBridge operations may be called from any
// thread; the forwarding operations run on the caller's thread.
class WGAppDelegate final : public platform::PageBridge {
 public:
  struct Config {
    platform::Desktop& desktop;
    platform::Folders folders;
    std::uint16_t port;  // the server's port; also written into the page's addresses
    pagescripts::RecordingLists& lists;
    telemetry::TelemetryService& telemetry;
    card::CardAccess& card;
    // Locale and time zone of the scan's date labels; empty: the user's.
    std::string dateLocale;
    std::string dateTimeZone;
    // A ".sd" file listed in place of a "setting" name that is no recording; unset on
    // users' machines, which gives the placeholder entry.
    std::optional<std::string> developerTestFile;
    // The run's key: in the main page's address, and required by the server on every
    // command. Empty: no command runs.
    std::string key;
  };

  explicit WGAppDelegate(Config config);
  ~WGAppDelegate() override;
  WGAppDelegate(const WGAppDelegate&) = delete;
  WGAppDelegate& operator=(const WGAppDelegate&) = delete;

  // --- start-up and ending (main thread) ---
  void applicationDidFinishLaunching();
  void webPageProgressFinished();
  bool applicationShouldTerminateAfterLastWindowClosed();

  // --- discovery (main thread) ---
  enum class DiscoveryOutcome { Found, Chosen, Terminated };
  struct Discovery {
    DiscoveryOutcome outcome = DiscoveryOutcome::Found;
    std::optional<pagescripts::ChosenFile> chosen;  // set when a file was registered
  };
  // Scans, and while nothing is found asks to retry, pick a file or quit.
  Discovery runDiscoveryLoop();
  void tsScanUsbKey();
  void srcTSFile();

  // --- page bridge ---
  void updateUI_List() override;
  void updateUI_hideOpenBtn() override;
  void updateUI_showOpenBtn();
  void updateUI_hideSDVideoController();
  void updateUI_showSDVideoController();
  void showLoading() override;
  void hideLoading() override;
  void showImageButton() override;
  void hideImageButton() override;
  void setMainImage(platform::Image image) override;
  void setSubImage(platform::Image image) override;
  void performOnMainThread(std::function<void()> work) override;

  // Forwarded to the player on the caller's thread.
  void initSDFileVideo(const std::string& path);
  void playSDFileVideo();
  void pauseSDFileVideo();
  void stopSDFileVideo();
  void forwardSDFileVideo();
  void backwardSDFileVideo();
  void backtrackSDFileVideo();
  void setRate(double rate);

  // Deletes a name in the documents folder; logs the outcome, never fails.
  void DeleteFile(const std::string& name);

  // --- state, for the layers above and tests ---
  player::SDFilePlayer* sdPlayer() const { return sdPlayer_.get(); }
  server::CommandServer* httpServer() const { return httpServer_.get(); }
  const std::vector<pagescripts::RecordingEntry>& sArray() const { return sArray_; }

 private:
  // The picture waiting for the main thread to put it into one picture button. A newer
  // picture replaces it, so when decoding outruns the window the pictures never pile up.
  struct PictureSlot {
    std::mutex mutex;
    std::optional<platform::Image> waiting;  // guarded by mutex
  };
  void handPicture(const std::shared_ptr<PictureSlot>& slot, platform::PictureButton button, platform::Image image);

  void removeLeftovers();
  // before, when given, runs on the main thread just ahead of the page function.
  void pageCall(const char* operation, const char* function, const char* argument,
                std::function<void()> before = {});
  // Runs a view change now on the main thread, else posts it.
  void onMainThread(std::function<void()> change);
  std::string firstLanguage();

  Config config_;
  // Shared with the tasks posted to the main thread, which may outlive a call.
  std::shared_ptr<PictureSlot> mainPictureSlot_ = std::make_shared<PictureSlot>();
  std::shared_ptr<PictureSlot> subPictureSlot_ = std::make_shared<PictureSlot>();
  // Raw-card entries of the last scanned "setting" folder.
  std::vector<pagescripts::RecordingEntry> sArray_;
  // The player outlives the server, whose commands reach it.
  std::unique_ptr<player::SDFilePlayer> sdPlayer_;
  std::unique_ptr<server::CommandServer> httpServer_;
};

// The caption of the loading indicator for a language code: a plain substring test for "fr".
std::string loadingCaption(const std::string& language);

// "file://" and the percent-encoded absolute path.
std::string fileUri(const std::string& path);

// The main page's address: page3.html in the resource folder with the port, language and
// the run's key.
std::string mainPageAddress(const std::string& resources, std::uint16_t port, const std::string& language,
                            const std::string& key);

}  // namespace q58::app
