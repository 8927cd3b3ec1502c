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
  BottomLeft,      // y counts up from the bottom edge (the design's frames)
  TopLeft,         // y counts down from the top edge (frames that follow the page)
  TopLeftToBottom  // like TopLeft, the height stretching down to the bottom edge
};

// The frame in GTK's top-left coordinates inside a container of the given height.
Frame toTopLeft(const Frame& frame, Anchor anchor, int containerHeight);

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

}  // namespace q58::platform::gtk
