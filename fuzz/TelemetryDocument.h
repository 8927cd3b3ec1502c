#pragma once
// The check both telemetry entry points make of every document they get back.
#include <set>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "telemetry/TelemetryState.h"

namespace q58::fuzz {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
inline bool isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the byte after the lead
    if (lead < 0x80) extra = 0;
    else if (lead >= 0xc2 && lead <= 0xdf) extra = 1;
    else if (lead == 0xe0) extra = 2, low = 0xa0;
    else if (lead >= 0xe1 && lead <= 0xec) extra = 2;
    else if (lead == 0xed) extra = 2, high = 0x9f;
    else if (lead >= 0xee && lead <= 0xef) extra = 2;
    else if (lead == 0xf0) extra = 3, low = 0x90;
    else if (lead >= 0xf1 && lead <= 0xf3) extra = 3;
    else if (lead == 0xf4) extra = 3, high = 0x8f;
    else return false;
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) return false;
    }
    i += extra + 1;
  }
  return true;
}

// The no-change document, or the full one with all its elements and only its own tags:
// nothing a recording carries may add markup. The document is sent as UTF-8; the text it
// is made from always is, so it must be too.
inline void checkTelemetryDocument(const std::string& document) {
  if (document == telemetry::NOCHANGE_DOCUMENT) return;
  check(isUtf8(document), "the document is UTF-8");
  static const std::set<std::string> TAGS = {
      "?xml version=\"1.0\" encoding=\"UTF-8\"?", "GPS", "dts", "gyroX", "gyroY", "gyroZ", "speed", "pos",
      "longitude", "latitude", "time", "date", "direction", "direction_str", "angle"};
  std::size_t at = 0;
  int tags = 0;
  while ((at = document.find('<', at)) != std::string::npos) {
    const std::size_t end = document.find('>', at);
    check(end != std::string::npos, "every tag closes");
    std::string name = document.substr(at + 1, end - at - 1);
    if (name.starts_with("/")) name.erase(0, 1);
    check(TAGS.contains(name), "only the document's own tags");
    ++tags;
    at = end + 1;
  }
  check(tags == 29, "the full document has all its elements");
}

}  // namespace q58::fuzz
