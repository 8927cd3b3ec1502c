// The page bridge: page calls by name, view states, changes from other threads, DeleteFile.
#include <thread>

#include "AppTestSupport.h"

namespace q58::testing {
namespace {

using Events = std::vector<std::string>;

// The delegate is made but never launched here, so the tests call it directly and watch two
// things: the events the desktop has recorded and the tasks still posted to the main thread, which
// run only when a test calls runPosted.
class PageBridge : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bridge = &makeDelegate();
  }

  // The width doubles as the picture's identity, so a test can tell which one arrived. With one
  // row of three bytes per pixel, width 2 gives 6 bytes of rgb.
  static platform::Image picture(int width) {
    platform::Image image;
    image.width = width;
    image.height = 1;
    image.bytesPerRow = width * 3;
    image.rgb.assign(static_cast<size_t>(width) * 3, 0x80);
    return image;
  }

  app::WGAppDelegate* bridge = nullptr;
};

TEST_F(PageBridge, PageCallsNameTheirFunctionAndArgumentAndRunLaterOnTheMainThread) {
  // The card's list call first takes the loading indicator and listBtn down (below).
  const std::pair<void (app::WGAppDelegate::*)(), Events> cases[] = {
      {&app::WGAppDelegate::updateUI_List,
       {"loading hidden", "listBtn transparent disabled", "page SDCardListshow(updateUI_List)"}},
      {&app::WGAppDelegate::updateUI_hideSDVideoController, {"page hideSDVideoController(hideSDVideoController)"}},
      {&app::WGAppDelegate::updateUI_showSDVideoController, {"page showSDVideoController(showSDVideoController)"}},
      {&app::WGAppDelegate::updateUI_showOpenBtn, {"page showOpebBtn(hideOpebBtn123)"}},
      {&app::WGAppDelegate::updateUI_hideOpenBtn, {"page hideOpebBtn(hideOpebBtn123)"}},
  };
  for (const auto& [operation, events] : cases) {
    SCOPED_TRACE(events.back());
    desktop.clearEvents();
    (bridge->*operation)();
    EXPECT_TRUE(desktop.events().empty());
    EXPECT_EQ(desktop.runPosted(), 1u);
    EXPECT_EQ(desktop.events(), events);
  }
}

// The card's list ends the read the indicator was shown for: the indicator and listBtn go
// before the page is told, from the main thread or from the reading one, so no invisible
// listBtn stays over the list the page then shows.
TEST_F(PageBridge, TheCardListCallTakesTheIndicatorAndListButtonDownFirst) {
  for (bool fromAnotherThread : {false, true}) {
    SCOPED_TRACE(fromAnotherThread ? "from another thread" : "on the main thread");
    bridge->showLoading();
    desktop.clearEvents();
    if (fromAnotherThread) {
      std::thread reader([this] { bridge->updateUI_List(); });
      reader.join();
    } else {
      bridge->updateUI_List();
    }
    desktop.runPosted();
    EXPECT_EQ(desktop.events(),
              (Events{"loading hidden", "listBtn transparent disabled", "page SDCardListshow(updateUI_List)"}));
    EXPECT_TRUE(desktop.loadingHidden);
    EXPECT_FALSE(desktop.listEnabled);
  }
}

TEST_F(PageBridge, APageCallLogsWhatTheFunctionReturnedOrNone) {
  // Only this function has a result; hideOpebBtn has none and so takes the "(null)" path.
  desktop.pageFunctionResults["SDCardListshow"] = "listed";

  bridge->updateUI_List();
  bridge->updateUI_hideOpenBtn();
  desktop.runPosted();

  EXPECT_TRUE(logs.contains("SDCardListshow returned listed"));
  EXPECT_TRUE(logs.contains("hideOpebBtn returned (null)"));
}

TEST_F(PageBridge, LoadingStatesSwitchTheIndicatorAndListButtonTogether) {
  bridge->showLoading();
  EXPECT_FALSE(desktop.loadingHidden);
  EXPECT_FALSE(desktop.listTransparent);
  EXPECT_TRUE(desktop.listEnabled);
  // The alpha is 0 in both states, so only the transparent and enabled flags tell them apart.
  EXPECT_EQ(desktop.listAlpha, 0.0);

  bridge->hideLoading();
  EXPECT_TRUE(desktop.loadingHidden);
  EXPECT_TRUE(desktop.listTransparent);
  EXPECT_FALSE(desktop.listEnabled);
  EXPECT_EQ(desktop.listAlpha, 0.0);
  EXPECT_EQ(desktop.runPosted(), 0u) << "main-thread changes apply at once";
}

TEST_F(PageBridge, ImageButtonStatesLeaveTheLoadingIndicatorAlone) {
  bridge->showImageButton();
  EXPECT_FALSE(desktop.picturesTransparent);
  EXPECT_TRUE(desktop.picturesEnabled);

  bridge->hideImageButton();
  EXPECT_TRUE(desktop.picturesTransparent);
  EXPECT_FALSE(desktop.picturesEnabled);
  // Comparing the whole event list is what shows that no loading event slipped in between.
  EXPECT_EQ(desktop.events(), (Events{"pictures opaque enabled", "pictures transparent disabled"}));
}

TEST_F(PageBridge, ChangesFromAnotherThreadArePostedAndKeepTheirOrder) {
  // The thread is joined before anything is checked, so all six calls have been made while the
  // main thread ran none of their tasks.
  std::thread player([this] {
    bridge->showImageButton();
    bridge->showLoading();
    bridge->setMainImage(picture(1));
    bridge->setSubImage(picture(2));
    bridge->hideLoading();
    bridge->setMainImage(picture(3));
  });
  player.join();

  EXPECT_TRUE(desktop.events().empty()) << "nothing changes off the main thread";
  EXPECT_FALSE(desktop.mainPicture);

  // The second main picture replaced the first while it waited: one task for both.
  EXPECT_EQ(desktop.runPosted(), 5u);
  // Pictures record no event. The five entries are one from showImageButton and two each from
  // showLoading and hideLoading, in the order of the calls.
  EXPECT_EQ(desktop.events(), (Events{"pictures opaque enabled", "loading shown", "listBtn opaque enabled",
                                      "loading hidden", "listBtn transparent disabled"}));
  ASSERT_TRUE(desktop.mainPicture);
  // Width 3 is the later main picture. The sub picture waits separately, so its width of 2
  // survives the replacement.
  EXPECT_EQ(desktop.mainPicture->width, 3);
  ASSERT_TRUE(desktop.subPicture);
  EXPECT_EQ(desktop.subPicture->width, 2);
  EXPECT_EQ(desktop.subPicture->rgb.size(), 6u);
}

TEST_F(PageBridge, PerformOnMainThreadPostsWithoutWaiting) {
  bool ran = false;
  // The task holds a reference to a local, so it has to run before the test returns.
  bridge->performOnMainThread([&ran] { ran = true; });
  EXPECT_FALSE(ran);
  desktop.runPosted();
  EXPECT_TRUE(ran);
}

TEST_F(PageBridge, DeleteFileRemovesANameInTheDocumentsFolderAndNeverFails) {
  fs::path documents = root / "Documents";
  writeFile(documents / "jpeg_text0921.txt");
  writeFile(documents / "temp" / "kept.jpg");

  bridge->DeleteFile("jpeg_text0921.txt");
  EXPECT_FALSE(fs::exists(documents / "jpeg_text0921.txt"));
  EXPECT_EQ(logs.lines(), Events{"Delete File."});

  logs.clear();
  // The name is already gone now. A missing file and a folder with content both end in the same
  // log line, and neither throws.
  bridge->DeleteFile("jpeg_text0921.txt");
  bridge->DeleteFile("temp");  // a folder that is not empty
  EXPECT_EQ(logs.lines(), (Events{"Error when Deleting File.", "Error when Deleting File."}));
  EXPECT_TRUE(fs::exists(documents / "temp" / "kept.jpg"));
}

TEST_F(PageBridge, ForwardingBeforeStartUpDoesNothing) {
  // The player is created at launch; until then the transport has nowhere to go.
  EXPECT_EQ(bridge->sdPlayer(), nullptr);
  // There is nothing to compare afterwards: the test passes if both calls return although the
  // player is null.
  bridge->stopSDFileVideo();
  bridge->setRate(2.0);
}

}  // namespace
}  // namespace q58::testing
