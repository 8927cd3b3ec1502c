/*
 * Stateless arithmetic and text conversion for the GTK desktop: placing and scaling pictures,
 * turning locale names into language codes, building script text for the page and judging
 * navigations. The layout steps feed each other: the list width and the room below the pictures
 * bound the main picture, whose size then bounds the side column and the sub picture. The script
 * builder relies on the string escaper, and the navigation choice on the folder extraction.
 */
#include "platform/gtk/Conversions.h"

#include <algorithm>
#include <cstdio>

namespace q58::platform::gtk {

Frame toTopLeft(const Frame& frame, Anchor anchor, int containerHeight) {
  Frame out = frame;
  switch (anchor) {
    case Anchor::BottomLeft:
      // A frame at y 20 and 100 high in a container of 800 gets y = 800 - 20 - 100 = 680.
      out.y = containerHeight - frame.y - frame.height;
      break;
    case Anchor::TopLeft:
      break;
    case Anchor::TopLeftToBottom:
      out.height = std::max(0, containerHeight - frame.y);
      break;
  }
  return out;
}

int pageListWidth(int width) { return width >= PAGE_NARROW ? PAGE_LIST_WIDTH : 0; }

// A height of 800 gives 360, 700 gives 315, and 600 gives 270, which is raised to 280.
int pageBelowPictures(int height) { return std::clamp(height * 45 / 100, PAGE_BELOW_MIN, PAGE_BELOW_PICTURES); }

PictureFrames pictureFrames(int width, int height) {
  // Integer steps only, each rounding down, so the page's script gets the same pixels.
  const int list = pageListWidth(width);
  const int content = std::max(0, width - list - 2 * PAGE_PAD);
  // Multiplies before dividing, as rounding down first would lose pixels. At 1280x800 content is
  // 932, so this is 908 * 640 / 908 = 640, and the height rule gives 360 * 16 / 9 = 640 too.
  const int byWidth = std::max(0, content - PAGE_GAP) * 640 / 908;
  const int byHeight = std::max(0, height - PAGE_TOP_BAR - PAGE_PAD - pageBelowPictures(height)) * 16 / 9;
  // The minimum wins over both limits, so in a very small page the row can be larger than the room
  // for it.
  const int mainWidth = std::max(PAGE_MIN_MAIN_WIDTH, std::min(byWidth, byHeight));
  const int mainHeight = mainWidth * 9 / 16;
  const int side = std::max(mainWidth * 268 / 640, std::min(content - mainWidth - PAGE_GAP, PAGE_SIDE_MAX));
  const int subRoom = std::max(0, mainHeight - PAGE_PANEL_GAP - PAGE_INFO_HEIGHT);
  // At 1280x800 subRoom is 360 - 12 - 147 = 201 and 201 * 4 / 3 = 268, equal to the side column. A
  // quarter of the main width is the floor when the card leaves little room.
  const int subWidth = std::max(mainWidth / 4, std::min(side, subRoom * 4 / 3));
  const int row = mainWidth + PAGE_GAP + side;
  // Half the spare width centres the row; a row wider than content starts at the padding and does
  // not slide under the list.
  const int x = list + PAGE_PAD + std::max(0, content - row) / 2;
  const int y = PAGE_TOP_BAR + PAGE_PAD;
  return {{x, y, mainWidth, mainHeight}, {x + mainWidth + PAGE_GAP, y, subWidth, subWidth * 3 / 4}, side};
}

Size fitInside(Size picture, Size box) {
  if (picture.width <= 0 || picture.height <= 0 || box.width <= 0 || box.height <= 0) return {1, 1};
  // Compare the ratios in 64 bits so large pictures cannot overflow.
  long long byWidth = static_cast<long long>(box.width) * picture.height;
  long long byHeight = static_cast<long long>(box.height) * picture.width;
  Size out;
  // Cross-multiplied ratios show which side limits. For 1920x1080 in 268x201, 289440 is below
  // 385920, so the width is 268 and the height 289440 / 1920 = 150.
  if (byWidth <= byHeight) {
    out.width = box.width;
    out.height = static_cast<int>(byWidth / picture.width);
  } else {
    out.height = box.height;
    out.width = static_cast<int>(byHeight / picture.height);
  }
  out.width = std::max(out.width, 1);
  out.height = std::max(out.height, 1);
  return out;
}

std::string languageCode(std::string_view localeName) {
  // Cut before the comparison, so "C.UTF-8" counts as "C" and gives an empty code.
  std::string_view name = localeName.substr(0, localeName.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::string code(name);
  std::replace(code.begin(), code.end(), '_', '-');
  return code;
}

std::vector<std::string> languageCodes(const std::vector<std::string>& localeNames) {
  std::vector<std::string> codes;
  for (const auto& name : localeNames) {
    std::string code = languageCode(name);
    // Compared after conversion: "en_US.UTF-8" and "en_US" both become "en-US" and are kept once,
    // at the first one's place.
    if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end())
      codes.push_back(std::move(code));
  }
  return codes;
}

std::string volumeType(std::string_view linuxType) {
  if (linuxType == "vfat" || linuxType == "msdos") return "msdos";
  return std::string(linuxType);
}

std::string jsStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes of multi-byte UTF-8 text would be negative
    // and pass the control character test below.
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // In these cases continue moves on to the next byte of the loop, skipping the checks after
      // the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line inside older script engines' string literals.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own step passes the last.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string pageCallScript(std::string_view function, std::string_view argument) {
  // Both texts enter as escaped literals, so quotes or line breaks in them cannot end the string
  // early. The name is looked up as a property, not pasted in as code.
  return "(function () {\n"
         "  var f = globalThis[" + jsStringLiteral(function) + "];\n"
         "  if (typeof f !== 'function') return undefined;\n"
         "  var r = f(" + jsStringLiteral(argument) + ");\n"
         "  return (r === undefined || r === null) ? undefined : String(r);\n"
         "})()";
}

std::string pageFolderOf(std::string_view uri) {
  if (!uri.starts_with("file:///")) return {};
  const std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  return std::string(path.substr(0, path.rfind('/') + 1));
}

NavigationChoice chooseNavigation(std::string_view uri, bool userFollowedALink,
                                  const std::vector<std::string>& pageFolders) {
  // Empty means the address is not a file address, which leaves only the web link rule below.
  const std::string folder = pageFolderOf(uri);
  if (!folder.empty()) {
    // The very folder, spelled as the program spelled it: a folder under it, or one named
    // with dot segments, is another folder.
    return std::find(pageFolders.begin(), pageFolders.end(), folder) != pageFolders.end() ? NavigationChoice::Load
                                                                                          : NavigationChoice::Refuse;
  }
  const bool web = uri.starts_with("https://") || uri.starts_with("http://");
  return web && userFollowedALink ? NavigationChoice::OpenInBrowser : NavigationChoice::Refuse;
}

}  // namespace q58::platform::gtk
