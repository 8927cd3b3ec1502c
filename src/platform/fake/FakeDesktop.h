#pragma once
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Desktop.h"

namespace q58::platform {

// An in-memory desktop for tests. Records every page call, view change and dialog as a
// line in events(); answers dialogs from scripted queues; lists fake volumes.
// post() queues work; runPosted() runs it on the calling thread, which counts as the
// main thread from construction on.
// Thread: post(), events() and terminate() from any thread; the rest from the test thread.
class FakeDesktop : public Desktop {
 public:
  FakeDesktop();

  // --- scripting ---
  std::deque<int> alertAnswers;                // index per alert; empty: 0
  std::deque<DialogResult> openAnswers;        // empty: cancelled
  struct SaveAnswer {
    DialogResult result;
    std::vector<std::string> foldersShown;     // passed to folderChanged before answering
  };
  std::deque<SaveAnswer> saveAnswers;          // empty: cancelled
  std::vector<std::string> volumes;
  std::map<std::string, VolumeInfo> volumeInfo;  // a volume without an entry fails
  std::vector<std::string> languages{"en"};
  std::map<std::string, std::string> translations;
  std::map<std::string, std::string> pageFunctionResults;  // absent: no value
  bool failLoadingIndicator = false;

  // --- observation ---
  std::vector<std::string> events() const;
  void clearEvents();
  bool terminated() const;
  std::vector<AlertRequest> alerts;
  std::vector<OpenDialogRequest> openRequests;
  std::vector<SaveDialogRequest> saveRequests;
  std::optional<Image> mainPicture, subPicture;
  bool loadingHidden = true;
  bool listTransparent = true, listEnabled = false;
  double listAlpha = 0.0;
  bool picturesTransparent = true, picturesEnabled = false;
  bool picturesCovered = false;
  bool fullscreen = false;
  std::string lastUri;

  // Runs queued main-thread work (and work it queues) until none is left. Returns the count.
  size_t runPosted();
  // Work posted and not run yet. Thread: any.
  size_t postedCount() const;
  // Fires the page-finished handler, as the web view does after a load.
  void finishPageLoad();

  // --- Desktop ---
  void post(std::function<void()> work) override;
  bool isMainThread() const override;
  void loadUri(const std::string& uri) override;
  void disableBackForwardList() override;
  void onPageFinished(std::function<void()> handler) override;
  void callPageFunction(const std::string& name, const std::string& argument,
                        std::function<void(std::optional<std::string>)> done) override;
  void buildLoadingIndicator(const std::string& gifPath, const std::string& caption) override;
  void setLoadingIndicatorHidden(bool hidden) override;
  void setListButton(bool transparent, bool enabled, double alpha) override;
  void setPictureButtons(bool transparent, bool enabled) override;
  void setPicture(PictureButton button, std::optional<Image> image) override;
  void setPicturesCovered(bool covered) override;
  void setFullscreen(std::optional<bool> on) override;
  int runAlert(const AlertRequest& request) override;
  DialogResult runOpenDialog(const OpenDialogRequest& request) override;
  DialogResult runSaveDialog(const SaveDialogRequest& request) override;
  std::vector<std::string> mountedVolumePaths() override;
  std::optional<VolumeInfo> fileSystemInfo(const std::string& path) override;
  std::vector<std::string> preferredLanguages() override;
  std::string localized(const std::string& english) override;
  void terminate() override;

 private:
  void record(std::string event);

  std::thread::id mainThread_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::deque<std::function<void()>> posted_;
  std::function<void()> pageFinished_;
  bool terminated_ = false;
};

}  // namespace q58::platform
