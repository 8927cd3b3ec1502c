#include "platform/fake/FakeDesktop.h"

#include <stdexcept>

namespace q58::platform {

FakeDesktop::FakeDesktop() : mainThread_(std::this_thread::get_id()) {}

void FakeDesktop::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<std::string> FakeDesktop::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeDesktop::clearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool FakeDesktop::terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

// The queue is looked at afresh on each pass, so work that posts more work is run in the same call
// and counted. Work that always posts itself again would keep this from returning.
size_t FakeDesktop::runPosted() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs after the inner scope has released the lock. Work that calls post() or record() would
    // otherwise deadlock on the mutex.
    work();
    ++ran;
  }
}

size_t FakeDesktop::postedCount() const {
  std::lock_guard lock(mutex_);
  return posted_.size();
}

void FakeDesktop::finishPageLoad() {
  if (pageFinished_) pageFinished_();
}

void FakeDesktop::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
}

bool FakeDesktop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void FakeDesktop::loadUri(const std::string& uri) {
  lastUri = uri;
  record("load " + uri);
}

void FakeDesktop::disableBackForwardList() { record("disableBackForwardList"); }

void FakeDesktop::onPageFinished(std::function<void()> handler) {
  pageFinished_ = std::move(handler);
  record("observePageFinished");
}

// Calls done before returning, on the caller's thread, so a caller must be ready for its callback
// to run inside the call. A name without a scripted result gives nullopt.
void FakeDesktop::callPageFunction(const std::string& name, const std::string& argument,
                                   std::function<void(std::optional<std::string>)> done) {
  record("page " + name + "(" + argument + ")");
  auto found = pageFunctionResults.find(name);
  if (done) done(found == pageFunctionResults.end() ? std::nullopt : std::optional(found->second));
}

void FakeDesktop::buildLoadingIndicator(const std::string& gifPath, const std::string& caption) {
  // Recorded before the throw, so the attempt shows in events() even when failure is scripted.
  record("buildLoadingIndicator " + gifPath + " " + caption);
  if (failLoadingIndicator) throw std::runtime_error("loading indicator failed");
}

void FakeDesktop::setLoadingIndicatorHidden(bool hidden) {
  loadingHidden = hidden;
  record(hidden ? "loading hidden" : "loading shown");
}

void FakeDesktop::setListButton(bool transparent, bool enabled, double alpha) {
  listTransparent = transparent;
  listEnabled = enabled;
  listAlpha = alpha;
  // The line leaves alpha out: (false, true, 0.5) records "listBtn opaque enabled", and 0.5 is
  // found in listAlpha alone.
  record(std::string("listBtn ") + (transparent ? "transparent" : "opaque") +
         (enabled ? " enabled" : " disabled"));
}

void FakeDesktop::setPictureButtons(bool transparent, bool enabled) {
  picturesTransparent = transparent;
  picturesEnabled = enabled;
  record(std::string("pictures ") + (transparent ? "transparent" : "opaque") +
         (enabled ? " enabled" : " disabled"));
}

// Replaces the picture without recording an event; nullopt clears it.
void FakeDesktop::setPicture(PictureButton button, std::optional<Image> image) {
  std::lock_guard lock(mutex_);
  (button == PictureButton::Main ? mainPicture : subPicture) = std::move(image);
}

void FakeDesktop::setPicturesCovered(bool covered) {
  picturesCovered = covered;
  record(covered ? "pictures covered" : "pictures uncovered");
}

void FakeDesktop::setFullscreen(std::optional<bool> on) {
  // No value means toggle, so the recorded line tells the resulting state and not the request.
  fullscreen = on.value_or(!fullscreen);
  record(fullscreen ? "full screen" : "windowed");
}

int FakeDesktop::runAlert(const AlertRequest& request) {
  // The request is kept even when no answer is queued, and each alert uses up one answer.
  alerts.push_back(request);
  record("alert " + request.message);
  if (alertAnswers.empty()) return 0;
  int answer = alertAnswers.front();
  alertAnswers.pop_front();
  return answer;
}

DialogResult FakeDesktop::runOpenDialog(const OpenDialogRequest& request) {
  openRequests.push_back(request);
  record("openDialog");
  if (openAnswers.empty()) return {};
  DialogResult answer = openAnswers.front();
  openAnswers.pop_front();
  return answer;
}

DialogResult FakeDesktop::runSaveDialog(const SaveDialogRequest& request) {
  saveRequests.push_back(request);
  record("saveDialog " + request.title);
  if (saveAnswers.empty()) return {};
  SaveAnswer answer = saveAnswers.front();
  saveAnswers.pop_front();
  // Folders are reported before the result is returned, and also when that result is a cancel.
  if (request.folderChanged)
    for (const auto& folder : answer.foldersShown) request.folderChanged(folder);
  return answer.result;
}

std::vector<std::string> FakeDesktop::mountedVolumePaths() { return volumes; }

std::optional<VolumeInfo> FakeDesktop::fileSystemInfo(const std::string& path) {
  auto found = volumeInfo.find(path);
  if (found == volumeInfo.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeDesktop::preferredLanguages() { return languages; }

std::string FakeDesktop::localized(const std::string& english) {
  auto found = translations.find(english);
  return found == translations.end() ? english : found->second;
}

void FakeDesktop::terminate() {
  // Must come before the lock below, since record() takes the same mutex.
  record("terminate");
  std::lock_guard lock(mutex_);
  terminated_ = true;
}

}  // namespace q58::platform
