#pragma once
// The check both telemetry entry points make of every document they get back.
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "telemetry/TelemetryState.h"

namespace q58::fuzz {

// The no-change document, or the full one with all its elements and only its own tags:
// nothing a recording carries may add markup.
inline void checkTelemetryDocument(const std::string& document) {
  if (document == telemetry::NOCHANGE_DOCUMENT) return;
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
