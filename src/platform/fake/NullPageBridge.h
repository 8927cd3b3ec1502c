#pragma once
#include "platform/PageBridge.h"

namespace q58::platform {

// A window that is never drawn: takes every picture and view change and drops it.
// Main-thread work is dropped too unless a subclass runs it.
// Thread: any.
class NullPageBridge : public PageBridge {
 public:
  void showLoading() override {}
  void hideLoading() override {}
  void showImageButton() override {}
  void hideImageButton() override {}
  void setMainImage(Image) override {}
  void setSubImage(Image) override {}
  void updateUI_List() override {}
  void updateUI_hideOpenBtn() override {}
  void performOnMainThread(std::function<void()>) override {}
};

}  // namespace q58::platform
