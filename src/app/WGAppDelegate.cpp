#include "app/WGAppDelegate.h"

#include <filesystem>

#include "app/RunKey.h"
#include "platform/Log.h"

namespace q58::app {

namespace fs = std::filesystem;

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncode(const std::string& text, bool keepSlash) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so one UTF-8 letter gives several escapes: é, bytes C3 A9, becomes %C3%A9. The
  // unsigned type keeps bytes from 0x80 up from becoming negative indexes into HEX.
  for (unsigned char c : text) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string loadingCaption(const std::string& language) {
  return language.find("fr") != std::string::npos ? "Chargement..." : "Loading...";
}

std::string fileUri(const std::string& path) { return "file://" + percentEncode(path, true); }

// With port 58189 and language fr_CA the query is ?http_port=58189&lang=fr_CA&key= followed by the
// key. withoutKey searches for the text &key=, so a change of that parameter's name must be made
// there too.
std::string mainPageAddress(const std::string& resources, std::uint16_t port, const std::string& language,
                            const std::string& key) {
  // The language comes from the environment: encoded, so it cannot add parameters.
  return fileUri((fs::path(resources) / "page3.html").string()) + "?http_port=" + std::to_string(port) +
         "&lang=" + percentEncode(language, false) + "&key=" + percentEncode(key, false);
}

// The desktop, lists, telemetry and card are held by reference and must outlive the delegate.
WGAppDelegate::WGAppDelegate(Config config) : config_(std::move(config)) {}

WGAppDelegate::~WGAppDelegate() {
  // The server's commands reach the player: stop serving first.
  httpServer_.reset();
  // The player has this object as its page bridge, so it ends while the other members still exist.
  sdPlayer_.reset();
}

std::string WGAppDelegate::firstLanguage() {
  auto languages = config_.desktop.preferredLanguages();
  return languages.empty() ? std::string() : languages.front();
}

void WGAppDelegate::applicationDidFinishLaunching() {
  platform::Desktop& desktop = config_.desktop;
  DeleteFile("select0925.js");
  DeleteFile("PlayerConf.js");
  DeleteFile("tmpVideo.sd");
  removeLeftovers();

  desktop.loadUri(fileUri((fs::path(config_.folders.resources) / "page1.html").string()));
  desktop.disableBackForwardList();
  desktop.onPageFinished([this] { webPageProgressFinished(); });
  desktop.setPictureButtons(true, false);

  sdPlayer_ = std::make_unique<player::SDFilePlayer>(player::SDFilePlayer::Config{
      *this, config_.card, (fs::path(config_.folders.documents) / "PlayerConf.js").string()});

  try {
    desktop.buildLoadingIndicator((fs::path(config_.folders.resources) / "loading2.gif").string(),
                                  loadingCaption(firstLanguage()));
  } catch (const std::exception& error) {
    log::system("顯示Loading圖示 - Error:{}", error.what());
  }
  hideLoading();
}

void WGAppDelegate::webPageProgressFinished() {
  log::system("webPageProgressFinished\n");
  // The main page loaded below ends in this callback too; an existing server shows that start-up
  // has already begun, so discovery and the load do not repeat.
  if (httpServer_) return;

  auto console = log::console();
  httpServer_ = std::make_unique<server::CommandServer>(server::ServerContext{
      config_.desktop, config_.folders, config_.lists, *sdPlayer_, config_.telemetry, &config_.card});
  // Set before start, so the key is in place before the first command can arrive.
  httpServer_->setKey(config_.key);
  const std::string& root = config_.folders.resources;
  console->info("Setting document root: {}", root);
  if (platform::Status started = httpServer_->start(config_.port, root); !started.ok())
    console->error("Error starting HTTP Server: {}", started.message());

  Discovery discovery = runDiscoveryLoop();
  // Quitting during discovery leaves PlayerConf.js unwritten and the main page unloaded.
  if (discovery.outcome == DiscoveryOutcome::Terminated) return;

  pagescripts::writeStartupConf((fs::path(config_.folders.documents) / "PlayerConf.js").string(), config_.port,
                                config_.lists.discovery, discovery.chosen);

  std::string language = firstLanguage();
  std::string address = mainPageAddress(config_.folders.resources, config_.port, language, config_.key);
  // The log is readable beyond this user: it never holds the key.
  log::system("Loading {}", withoutKey(address));
  log::system("Language = {}", language);
  config_.desktop.loadUri(address);
  srcTSFile();
}

// Working files of this player beyond the three deleted by name, left by a run that did
// not end: a trip's second chunk file, the trips' route chunk file, the card tail's look,
// a chunk copy cut short (any "tmpVideo....part"), and the folders that held a chunk
// file for an export, a snapshot or a route (".q58-held-XXXXXX"). They go quietly: the
// three lines of the names above are what the start logs. Links are removed, never
// followed.
void WGAppDelegate::removeLeftovers() {
  const fs::path documents(config_.folders.documents);
  for (const char* leftover : {"tmpVideoNext.sd", "tmpVideoRoute.sd", "tmpVideo.sd.tail"}) {
    std::error_code ignored;
    fs::remove(documents / leftover, ignored);
  }
  std::error_code error;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(documents, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code kindError;
    const fs::file_status status = it->symlink_status(kindError);
    if (kindError) continue;
    const bool partial = name.starts_with("tmpVideo") && name.ends_with(".part") && !fs::is_directory(status);
    const bool held = name.starts_with(".q58-held-") && name.size() == 16 && fs::is_directory(status);
    if (partial || held) found.push_back(it->path());
  }
  for (const fs::path& path : found) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

bool WGAppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
  DeleteFile("select0925.js");
  return true;
}

void WGAppDelegate::DeleteFile(const std::string& name) {
  std::error_code error;
  // remove returns false for a missing file as well as for a failure, so the error line also
  // appears when there was nothing to delete.
  bool removed = fs::remove(fs::path(config_.folders.documents) / name, error);
  log::system(removed ? "Delete File." : "Error when Deleting File.");
}

// --- page calls ---

void WGAppDelegate::pageCall(const char* operation, const char* function, const char* argument,
                             std::function<void()> before) {
  log::system("{} -> {}({})", operation, function, argument);
  platform::Desktop& desktop = config_.desktop;
  desktop.post([&desktop, function, argument, before = std::move(before)] {
    if (before) before();
    desktop.callPageFunction(function, argument, [function](std::optional<std::string> result) {
      log::system("{} returned {}", function, result.value_or("(null)"));
    });
  });
}

// The card's list is there: the indicator shown for its read goes, and with it listBtn,
// which would otherwise keep every click off the list the page now shows. Both happen in
// the one main-thread task, the views first.
void WGAppDelegate::updateUI_List() {
  pageCall("updateUI_List", "SDCardListshow", "updateUI_List", [this] { hideLoading(); });
}
void WGAppDelegate::updateUI_hideOpenBtn() { pageCall("updateUI_hideOpenBtn", "hideOpebBtn", "hideOpebBtn123"); }
void WGAppDelegate::updateUI_showOpenBtn() { pageCall("updateUI_showOpenBtn", "showOpebBtn", "hideOpebBtn123"); }
void WGAppDelegate::updateUI_hideSDVideoController() {
  pageCall("updateUI_hideSDVideoController", "hideSDVideoController", "hideSDVideoController");
}
void WGAppDelegate::updateUI_showSDVideoController() {
  pageCall("updateUI_showSDVideoController", "showSDVideoController", "showSDVideoController");
}

// --- view states ---

void WGAppDelegate::onMainThread(std::function<void()> change) {
  // From another thread the caller may go on before the change is made, and a later main-thread
  // change can overtake a posted one.
  if (config_.desktop.isMainThread())
    change();
  else
    config_.desktop.post(std::move(change));
}

void WGAppDelegate::showLoading() {
  onMainThread([&desktop = config_.desktop] {
    desktop.setLoadingIndicatorHidden(false);
    desktop.setListButton(false, true, 0.0);
  });
}

void WGAppDelegate::hideLoading() {
  onMainThread([&desktop = config_.desktop] {
    desktop.setLoadingIndicatorHidden(true);
    desktop.setListButton(true, false, 0.0);
  });
}

void WGAppDelegate::showImageButton() {
  onMainThread([&desktop = config_.desktop] { desktop.setPictureButtons(false, true); });
}

void WGAppDelegate::hideImageButton() {
  onMainThread([&desktop = config_.desktop] { desktop.setPictureButtons(true, false); });
}

// Only the first picture into an empty slot posts a task; the task shows whatever picture
// is waiting when it runs, the latest one.
void WGAppDelegate::handPicture(const std::shared_ptr<PictureSlot>& slot, platform::PictureButton button,
                                platform::Image image) {
  bool post = false;
  {
    // Test and store share one lock: if the task emptied the slot between them, the new picture
    // would wait with no task to show it.
    std::lock_guard lock(slot->mutex);
    post = !slot->waiting.has_value();
    slot->waiting = std::move(image);
  }
  if (!post) return;
  // Called with the lock released: on the main thread the task runs at once and locks the same
  // mutex, which would otherwise deadlock.
  onMainThread([&desktop = config_.desktop, slot, button] {
    std::optional<platform::Image> picture;
    {
      std::lock_guard lock(slot->mutex);
      // Emptying the slot makes the next picture post a new task. setPicture then runs outside the
      // lock, so a decoding thread does not wait for it.
      picture.swap(slot->waiting);
    }
    if (picture) desktop.setPicture(button, std::move(*picture));
  });
}

void WGAppDelegate::setMainImage(platform::Image image) {
  handPicture(mainPictureSlot_, platform::PictureButton::Main, std::move(image));
}

void WGAppDelegate::setSubImage(platform::Image image) {
  handPicture(subPictureSlot_, platform::PictureButton::Sub, std::move(image));
}

// Goes through post even on the main thread, where onMainThread would run the work at once.
void WGAppDelegate::performOnMainThread(std::function<void()> work) { config_.desktop.post(std::move(work)); }

// --- forwarding ---

// Before start-up has created the player there is nothing to forward to.
void WGAppDelegate::initSDFileVideo(const std::string& path) {
  if (sdPlayer_) sdPlayer_->initSDFileVideo(path);
}
void WGAppDelegate::playSDFileVideo() {
  if (sdPlayer_) sdPlayer_->playSDFileVideo();
}
void WGAppDelegate::pauseSDFileVideo() {
  if (sdPlayer_) sdPlayer_->pauseSDFileVideo();
}
void WGAppDelegate::stopSDFileVideo() {
  if (sdPlayer_) sdPlayer_->stopSDFileVideo();
}
void WGAppDelegate::forwardSDFileVideo() {
  if (sdPlayer_) sdPlayer_->forwardSDFileVideo();
}
void WGAppDelegate::backwardSDFileVideo() {
  if (sdPlayer_) sdPlayer_->backwardSDFileVideo();
}
void WGAppDelegate::backtrackSDFileVideo() {
  if (sdPlayer_) sdPlayer_->backtrackSDFileVideo();
}
void WGAppDelegate::setRate(double rate) {
  // A rate set before the player exists is dropped, not kept for later.
  if (sdPlayer_) sdPlayer_->setRate(rate);
}

}  // namespace q58::app
