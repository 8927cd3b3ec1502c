#pragma once
#include <functional>

#include "platform/Image.h"

namespace q58::platform {

// What the lower layers (card list, playback engine) may ask of the main window. The
// application delegate implements it.
// Thread: callable from any thread. Changes happen on the main thread, in the order
// requested from one thread; no call waits for the main thread.
class PageBridge {
 public:
  virtual ~PageBridge() = default;

  virtual void showLoading() = 0;
  virtual void hideLoading() = 0;
  virtual void showImageButton() = 0;
  virtual void hideImageButton() = 0;
  virtual void setMainImage(Image image) = 0;
  virtual void setSubImage(Image image) = 0;

  // Page calls: posted to the main thread, where they call the page function.
  virtual void updateUI_List() = 0;
  virtual void updateUI_hideOpenBtn() = 0;

  // Runs work on the main thread without waiting for it.
  virtual void performOnMainThread(std::function<void()> work) = 0;
};

}  // namespace q58::platform
