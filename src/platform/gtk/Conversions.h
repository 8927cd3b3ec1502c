#pragma once
#include <string>
#include <string_view>
#include <vector>

// Pure helpers of the GTK desktop, kept free of GTK headers so they can be tested alone.
// Thread: any.
namespace q58::platform::gtk {

// A rectangle in the window's content area, in pixels.
struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// How an overlay child keeps its place when the window changes size.
enum class Anchor {
  BottomLeft,      // y counts up from the bottom edge (the page's original frames)
  TopLeft,         // y counts down from the top edge (frames that follow the page)
  TopLeftToBottom  // like TopLeft, the height stretching down to the bottom edge
};

// The frame in GTK's top-left coordinates inside a container of the given height.
Frame toTopLeft(const Frame& frame, Anchor anchor, int containerHeight);

// The page's layout, which web/page/layout.js computes with the same rule: a top bar, and
// a recording list column of fixed width left of everything else, except in a narrow
// window (below PAGE_NARROW), where the list folds into a drawer over the page. Right of
// the list a row holds the main picture (16:9) and a side column with the sub picture
// (4:3) over the now-playing card, PAGE_GAP between them, PAGE_PAD from the top bar. Below
// the row lies the room for the transport bar, the map and the telemetry panel: 45% of
// the height, from PAGE_BELOW_MIN to PAGE_BELOW_PICTURES. The main picture fills the
// width (268/640 of it left for the side column) or the height left for it, whichever is
// smaller; the side column takes the width left beside it, up to PAGE_SIDE_MAX, and the
// sub picture as much of it as leaves the card PAGE_INFO_HEIGHT under it. The row is
// centred in the width. In a 1280x800 window: main 324,80 640x360, sub 988,80 268x201.
inline constexpr int PAGE_TOP_BAR = 56;
inline constexpr int PAGE_LIST_WIDTH = 300;
inline constexpr int PAGE_NARROW = 1100;
inline constexpr int PAGE_PAD = 24;
inline constexpr int PAGE_GAP = 24;
inline constexpr int PAGE_PANEL_GAP = 12;
inline constexpr int PAGE_BELOW_PICTURES = 360;
inline constexpr int PAGE_BELOW_MIN = 280;
inline constexpr int PAGE_MIN_MAIN_WIDTH = 160;
inline constexpr int PAGE_SIDE_MAX = 420;
inline constexpr int PAGE_INFO_HEIGHT = 147;

// The list column's width in a page of the given width: 0 where the list is a drawer.
int pageListWidth(int width);
// The room under the picture row in a page of the given height.
int pageBelowPictures(int height);

struct PictureFrames {
  Frame main;  // top-left
  Frame sub;   // top-left
  int side = 0;  // the side column's width, from sub.x
};
// The picture frames in a page (the web view) of the given size.
PictureFrames pictureFrames(int width, int height);

// The largest size of the picture's aspect ratio that fits the box; at least 1x1.
struct Size {
  int width = 0;
  int height = 0;
};
Size fitInside(Size picture, Size box);

// A language code such as "fr-CA" from a locale name such as "fr_CA.UTF-8@euro";
// empty for the "C" and "POSIX" locales.
std::string languageCode(std::string_view localeName);
// The codes of locale names, in order, without repeats or empties.
std::vector<std::string> languageCodes(const std::vector<std::string>& localeNames);

// The file-system type as the program knows it: Linux's FAT types "vfat" and "msdos"
// both become "msdos"; others stay as they are.
std::string volumeType(std::string_view linuxType);

// A JavaScript string literal (double-quoted) holding exactly the given UTF-8 text.
std::string jsStringLiteral(std::string_view text);

// The script that calls a global page function by name with one text argument and
// yields its result as text, or undefined when it is missing or returns nothing.
std::string pageCallScript(std::string_view function, std::string_view argument);

// What the web view does with a navigation the page or the user starts. The player's own
// pages are file addresses in the folder of an address the program loaded (pageFolders
// holds those folders as "file:///.../"): they load. A web link goes to the user's browser
// when the user followed it; nothing else loads, so the player's page is never replaced.
enum class NavigationChoice { Load, OpenInBrowser, Refuse };
NavigationChoice chooseNavigation(std::string_view uri, bool userFollowedALink,
                                  const std::vector<std::string>& pageFolders);
// The folder part of a file address ("file:///a/b/page.html?x" gives "file:///a/b/"); empty
// for any other address.
std::string pageFolderOf(std::string_view uri);

}  // namespace q58::platform::gtk
