#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/Desktop.h"
#include "platform/Folders.h"
#include "platform/gtk/Conversions.h"

namespace q58::platform::gtk {

// The main window's make-up: its size and title, and where the native views sit over
// the page. The picture buttons follow the page's layout rule (pictureFrames, which
// web/page/layout.js computes alike) at every window size; listBtn covers the page's list
// column; the loading indicator keeps the original bottom-left frames.
struct WindowOptions {
  std::string title = "Q58 Player";
  int width = 1280;
  int height = 800;
  Frame listButton{0, PAGE_TOP_BAR, PAGE_LIST_WIDTH, 0};  // top-left, down to the bottom edge
  Frame loadingImage{500, 325, 75, 75};  // bottom-left
  Frame loadingCaption{585, 325, 500, 75};  // bottom-left
  std::string textDomain = "q58player";
  std::string localeDir;  // where the text domain's catalogs lie; empty: the system's
};

// The desktop on GTK 3, WebKitGTK 4.1 and GIO: one window whose overlay holds the web view
// with the picture buttons, listBtn and the loading indicator above it.
// Thread: constructed, run and destroyed on the main thread; post(), isMainThread() and
// terminate() from any thread.
class GtkDesktop final : public Desktop {
 public:
  // Initialises GTK (it may take its own arguments out of argv) and shows the window.
  GtkDesktop(int& argc, char**& argv, WindowOptions options = {});
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  // Asked when the user closes the main window; true ends the run loop.
  void onLastWindowClosed(std::function<bool()> handler);
  // Runs the main loop until terminate() or the window's close ends it.
  int run();

  // The user's folders: the XDG documents folder (created when missing), the temporary
  // and home folders; resources as given.
  static Folders userFolders(const std::string& resources);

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
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q58::platform::gtk
