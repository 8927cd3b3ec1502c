#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"

namespace q58::platform {

enum class AlertStyle { Warning, Informational, Critical };

struct AlertRequest {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // first is the default button
  AlertStyle style = AlertStyle::Warning;
};

struct OpenDialogRequest {
  std::vector<std::string> fileTypes;  // extensions without dot, e.g. "TS", "sd"
  bool canChooseFolders = false;
  std::optional<std::string> startFolder;  // none: the platform's default
  bool foldersOnly = false;  // a folder chooser: only folders are shown and chosen
  std::string title;         // empty: "Open"
};

struct SaveDialogRequest {
  std::optional<std::string> startFolder;
  std::string proposedName;
  std::string extension;  // required extension without dot
  std::string nameLabel;
  std::string title;
  // Called on the main thread during the modal run each time the shown folder changes.
  std::function<void(const std::string& folder)> folderChanged;
};

struct DialogResult {
  bool ok = false;                  // false: cancelled
  std::optional<std::string> path;  // the chosen location; may be absent even on OK
};

struct VolumeInfo {
  bool removable = false;
  bool writable = false;
  bool unmountable = false;
  std::string description;
  std::string type;  // FAT volumes are reported as "msdos"
  // The whole-disk device the volume lies on (/dev/sdb for a volume on /dev/sdb1); empty
  // when unknown.
  std::string wholeDisk;
};

enum class PictureButton { Main, Sub };

// Everything the program needs of the desktop: the main window with its web view,
// picture buttons and loading indicator, dialogs, volumes, languages, termination.
// Thread: every operation except post() and isMainThread() runs on the main thread.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Main-thread posting.
  virtual void post(std::function<void()> work) = 0;
  virtual bool isMainThread() const = 0;

  // Web view.
  virtual void loadUri(const std::string& uri) = 0;
  virtual void disableBackForwardList() = 0;
  // Called on the main thread each time a page has finished loading.
  virtual void onPageFinished(std::function<void()> handler) = 0;
  // Calls a global function of the page with one text argument; the callback receives
  // its printed result, or none when the page lacks it, threw or returned nothing.
  virtual void callPageFunction(const std::string& name, const std::string& argument,
                                std::function<void(std::optional<std::string>)> done) = 0;

  // Window views.
  virtual void buildLoadingIndicator(const std::string& gifPath, const std::string& caption) = 0;
  virtual void setLoadingIndicatorHidden(bool hidden) = 0;
  virtual void setListButton(bool transparent, bool enabled, double alpha) = 0;
  virtual void setPictureButtons(bool transparent, bool enabled) = 0;
  virtual void setPicture(PictureButton button, std::optional<Image> image) = 0;
  // A panel or menu of the page lies over the pictures while covered is true: the picture
  // buttons step aside (hidden, whatever setPictureButtons said) so that the panel is seen
  // whole and takes the clicks; false puts them back as they were.
  virtual void setPicturesCovered(bool covered) = 0;
  // The main window in full screen (true), back in its frame (false), or the other of the
  // two (none). The pictures follow the page's frames at the new size.
  virtual void setFullscreen(std::optional<bool> on) = 0;

  // Modal windows; each returns when the user has closed it, or at once with no answer
  // (-1, or a result that is not ok) once terminate() has been called: quitting never
  // waits on an open window.
  virtual int runAlert(const AlertRequest& request) = 0;  // index of the pressed button
  virtual DialogResult runOpenDialog(const OpenDialogRequest& request) = 0;
  virtual DialogResult runSaveDialog(const SaveDialogRequest& request) = 0;

  // Volumes.
  virtual std::vector<std::string> mountedVolumePaths() = 0;
  virtual std::optional<VolumeInfo> fileSystemInfo(const std::string& path) = 0;

  // Languages: codes such as "en" or "fr-CA", most preferred first.
  virtual std::vector<std::string> preferredLanguages() = 0;
  // Localized text with the English text as key; the key itself when untranslated.
  virtual std::string localized(const std::string& english) = 0;

  // Ends the run loop, closing any modal window open (its caller sees it dismissed); the
  // program then exits normally. Callable from any thread.
  virtual void terminate() = 0;
};

}  // namespace q58::platform
