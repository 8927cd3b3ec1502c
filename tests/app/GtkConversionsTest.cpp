// The GTK desktop's pure pieces: frames, picture fitting, language codes, volume types and
// the quoting of page-call arguments.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/gtk/Conversions.h"

namespace q58::platform::gtk {
namespace {

// Quotes, backslashes and control characters are escaped, other text stays as it is. U+2028 and
// U+2029 are escaped too, since older JavaScript takes them for line ends inside a literal. The
// case with a zero byte gives its length, 7, because the text would otherwise end at that byte.
TEST(GtkConversions, JsStringLiteralsHoldTheTextExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"updateUI_List", R"("updateUI_List")"},
      {"", R"("")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0x\x01\x7f", 7), R"("nul\x00x\x01\x7f")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"Vidéos 日本 </script>", "\"Vidéos 日本 </script>\""},
  };
  for (const auto& [text, literal] : cases) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(jsStringLiteral(text), literal);
  }
}

// The argument's own quotes come out as \" and so stay inside the literal handed to f. The
// function name is passed as a quoted string as well, looked up on globalThis.
TEST(GtkConversions, APageCallCannotBreakOutOfItsArgument) {
  std::string script = pageCallScript("hideOpebBtn", "x\"); window.evil(); (\"");
  EXPECT_NE(script.find(R"(globalThis["hideOpebBtn"])"), std::string::npos);
  EXPECT_NE(script.find(R"(f("x\"); window.evil(); (\""))"), std::string::npos) << script;
}

TEST(GtkConversions, FramesTurnFromBottomLeftToTopLeft) {
  // The loading picture's frame in an 800-pixel-high window, and after the window grew.
  Frame image{500, 325, 75, 75};
  // From the bottom left, y becomes window height - y - frame height: 800 - 325 - 75 = 400, and
  // 600 at a height of 1000. x does not change.
  EXPECT_EQ(toTopLeft(image, Anchor::BottomLeft, 800).y, 400);
  EXPECT_EQ(toTopLeft(image, Anchor::BottomLeft, 1000).y, 600);
  EXPECT_EQ(toTopLeft(image, Anchor::BottomLeft, 800).x, 500);

  Frame picture{324, 80, 640, 360};
  EXPECT_EQ(toTopLeft(picture, Anchor::TopLeft, 1000).y, 80);
  // The given height of 0 is not used with this anchor: the column reaches from y to the window's
  // bottom, 800 - 56 = 744. In a window of 20 the result would be -36 and is held at 0.
  Frame column{0, 56, 300, 0};
  EXPECT_EQ(toTopLeft(column, Anchor::TopLeftToBottom, 800).height, 744);
  EXPECT_EQ(toTopLeft(column, Anchor::TopLeftToBottom, 20).height, 0);
}

TEST(GtkConversions, PictureFramesFollowThePageLayoutAtEverySize) {
  struct Case {
    int width, height;
    Frame main, sub;
  };
  const Case cases[] = {
      {1280, 800, {324, 80, 640, 360}, {988, 80, 268, 201}},    // the window's default size
      {1280, 1000, {324, 80, 640, 360}, {988, 80, 268, 201}},   // taller: the width limits
      {1920, 1080, {324, 80, 1091, 613}, {1439, 80, 456, 342}},  // both grow
      {1920, 800, {568, 80, 640, 360}, {1232, 80, 268, 201}},   // wider: the height limits, centred
      {1600, 1000, {324, 80, 865, 486}, {1213, 80, 363, 272}},  // a large laptop
      // A laptop: the height limits the main picture, the side column takes the width
      // left (385 px), the sub picture leaves the card its room under it.
      {1366, 768, {324, 80, 609, 342}, {957, 80, 244, 183}},
      // Narrow: the list is a drawer, the row starts at the left edge.
      {1024, 640, {48, 80, 483, 271}, {555, 80, 149, 111}},
      {1024, 700, {24, 80, 542, 304}, {590, 80, 193, 144}},
      {400, 300, {24, 80, 160, 90}, {208, 80, 40, 30}},  // never below the smallest picture
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    PictureFrames frames = pictureFrames(c.width, c.height);
    for (const auto& [got, want] : {std::pair{frames.main, c.main}, std::pair{frames.sub, c.sub}}) {
      EXPECT_EQ(got.x, want.x);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
    }
  }
}

TEST(GtkConversions, PictureFramesStayInsideTheContentAreaWithoutOverlapping) {
  for (int width = 1000; width <= 3840; width += 97)
    for (int height = 620; height <= 2160; height += 89) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      PictureFrames f = pictureFrames(width, height);
      EXPECT_EQ(pageListWidth(width), width >= PAGE_NARROW ? PAGE_LIST_WIDTH : 0);
      EXPECT_GE(f.main.x, pageListWidth(width) + PAGE_PAD);
      EXPECT_EQ(f.sub.x, f.main.x + f.main.width + PAGE_GAP);
      EXPECT_LE(f.sub.x + std::max(f.sub.width, f.side), width - PAGE_PAD);
      EXPECT_LE(f.sub.width, f.side);
      // The now-playing card keeps its room under the sub picture, unless the sub picture
      // is at its smallest (a quarter of the main one's width).
      if (f.sub.width > f.main.width / 4) EXPECT_LE(f.sub.height + PAGE_PANEL_GAP + PAGE_INFO_HEIGHT, f.main.height);
      EXPECT_LE(f.main.y + f.main.height + pageBelowPictures(height), height);
      EXPECT_GE(pageBelowPictures(height), PAGE_BELOW_MIN);
      EXPECT_LE(pageBelowPictures(height), PAGE_BELOW_PICTURES);
      EXPECT_NEAR(f.main.width * 9.0 / 16.0, f.main.height, 1.0);
      EXPECT_NEAR(f.sub.width * 3.0 / 4.0, f.sub.height, 1.0);
    }
}

TEST(GtkConversions, PicturesFitTheirButtonKeepingTheAspectRatio) {
  struct Case {
    Size picture, box, fitted;
  };
  // The tighter side decides and the other follows, rounded down: 1280 by 720 in 268 by 201 gives
  // 268 * 720 / 1280 = 150. A picture with a zero side has no ratio and gives 1 by 1.
  const Case cases[] = {
      {{1280, 720}, {640, 360}, {640, 360}},
      {{640, 480}, {640, 360}, {480, 360}},
      {{640, 480}, {268, 201}, {268, 201}},
      {{1280, 720}, {268, 201}, {268, 150}},
      {{0, 480}, {268, 201}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.picture.width) + "x" + std::to_string(c.picture.height));
    Size fitted = fitInside(c.picture, c.box);
    EXPECT_EQ(fitted.width, c.fitted.width);
    EXPECT_EQ(fitted.height, c.fitted.height);
  }
}

TEST(GtkConversions, LocaleNamesBecomeLanguageCodes) {
  // The parts after "." and "@" are cut and "_" becomes "-". The first two names then both give
  // fr-CA, and repeats are dropped with the order of first appearance kept. C and POSIX name no
  // language and are left out.
  EXPECT_EQ(languageCodes({"fr_CA.UTF-8", "fr_CA", "fr.UTF-8", "fr", "C"}), (std::vector<std::string>{"fr-CA", "fr"}));
  EXPECT_EQ(languageCodes({"sr_RS.UTF-8@latin", "en"}), (std::vector<std::string>{"sr-RS", "en"}));
  EXPECT_TRUE(languageCodes({"C.UTF-8", "C", "POSIX"}).empty());
}

TEST(GtkConversions, LinuxFatTypesAreReportedAsMsdos) {
  // Linux names mounted FAT volumes vfat, while the card scan looks for msdos; without this
  // mapping it would pass over every such card. exfat keeps its own name.
  EXPECT_EQ(volumeType("vfat"), "msdos");
  EXPECT_EQ(volumeType("msdos"), "msdos");
  EXPECT_EQ(volumeType("exfat"), "exfat");
  EXPECT_EQ(volumeType("ext4"), "ext4");
}

// The page stays: only its own folder's files load, a followed web link goes to the
// browser, and nothing else replaces it.
TEST(GtkConversions, NavigationsAwayFromThePageAreRefusedAndLinksGoToTheBrowser) {
  // The folder is everything up to and including the last slash, with %20 left encoded, so it can
  // be compared with an address as text.
  const std::vector<std::string> pages{pageFolderOf("file:///usr/share/q58%20player/page1.html")};
  ASSERT_EQ(pages.front(), "file:///usr/share/q58%20player/");
  const struct {
    const char* uri;
    // True when the user followed a link. It decides for web addresses alone: the same address is
    // opened in the browser when followed and refused otherwise.
    bool followed;
    NavigationChoice choice;
  } cases[] = {
      {"file:///usr/share/q58%20player/page3.html?http_port=58189&key=k", false, NavigationChoice::Load},
      {"file:///usr/share/q58%20player/page3.html#map", true, NavigationChoice::Load},
      {"https://leafletjs.com", true, NavigationChoice::OpenInBrowser},
      {"https://www.openstreetmap.org/copyright", true, NavigationChoice::OpenInBrowser},
      {"http://example.com/", true, NavigationChoice::OpenInBrowser},
      {"https://leafletjs.com", false, NavigationChoice::Refuse},  // a script, not the user
      {"file:///etc/passwd", true, NavigationChoice::Refuse},
      {"file:///usr/share/q58%20player/sub/page.html", false, NavigationChoice::Refuse},
      {"file:///usr/share/q58%20player/../page3.html", false, NavigationChoice::Refuse},
      {"file:///usr/share/", false, NavigationChoice::Refuse},
      {"javascript:alert(1)", true, NavigationChoice::Refuse},
      {"data:text/html,<p>x</p>", true, NavigationChoice::Refuse},
      {"about:blank", false, NavigationChoice::Refuse},
      {"ftp://example.com/", true, NavigationChoice::Refuse},
      {"mailto:a@b.c", true, NavigationChoice::Refuse},
      {"", false, NavigationChoice::Refuse},
  };
  // A file loads only when it lies directly in a page folder, whatever query or fragment follows
  // its name. Subfolders, ".." and the parent folder are refused, and being followed does not help
  // a file elsewhere or a scheme other than http and https.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(chooseNavigation(c.uri, c.followed, pages), c.choice);
  }
  // Without any page folder, even the player's own page is refused.
  EXPECT_EQ(chooseNavigation("file:///usr/share/q58%20player/page3.html", false, {}), NavigationChoice::Refuse);
  EXPECT_EQ(pageFolderOf("https://x/y.html"), "");
}

}  // namespace
}  // namespace q58::platform::gtk
