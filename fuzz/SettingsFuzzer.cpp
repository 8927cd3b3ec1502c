// The settings reader: the file read (through the opener, bounded), its JSON checked
// field by field, the page's changes, and the rewrite that keeps fields of a newer version.
//
// Input: the settings file's bytes, as they lie on the disk.
//
// Checks: what is read lies in the settings' ranges; a file is read the same way as the
// text it holds; what is written reads back the same and keeps every field the file had;
// a change the page may make is one the file may hold.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {

using namespace q58;
using fuzz::check;

void checkRanges(const platform::Settings& s) {
  check(std::isfinite(s.shock.threshold) && s.shock.threshold >= platform::kShockMinG &&
            s.shock.threshold <= platform::kShockMaxG,
        "the shock limit lies in its range");
  for (const platform::EventSetting* e : {&s.braking, &s.acceleration})
    check(std::isfinite(e->threshold) && e->threshold >= platform::kDrivingMin && e->threshold <= platform::kDrivingMax,
          "a driving limit lies in its range");
  check(s.timeZone.offsetMinutes >= platform::kOffsetMinMinutes && s.timeZone.offsetMinutes <= platform::kOffsetMaxMinutes,
        "the zone's offset lies in its range");
}

void writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "the file is written");
  if (!bytes.empty()) check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  log::Capture quiet;
  const std::string_view text = fuzz::asText({data, size});
  const std::string path = (fuzz::scratchFolder() / "settings.json").string();
  writeFile(path, text);

  const platform::SettingsFile file = platform::readSettingsFile(path);
  checkRanges(file.settings);
  const auto fromText = platform::applySettingsJson(platform::Settings{}, text, nullptr, platform::UnknownFields::Pass);
  check(fromText.value_or(platform::Settings{}) == file.settings, "a file reads as the text it holds");
  check(file.document.empty() == !fromText.has_value(), "a sound file's text is kept");

  // The page's form of a change: taken only when the file would take it too.
  if (const auto change = platform::applySettingsJson(platform::Settings{}, text)) {
    checkRanges(*change);
    check(fromText && *fromText == *change, "a change the page may make is one the file may hold");
  }

  // The settings' own JSON reads back as the settings.
  check(platform::applySettingsJson(platform::Settings{}, platform::settingsToJson(file.settings)) == file.settings,
        "the settings' JSON reads back the same");

  // A rewrite over the file keeps what it did not know.
  const std::string rewritten = (fuzz::scratchFolder() / "rewritten.json").string();
  check(platform::storeSettings(rewritten, file.settings, file.document).ok(), "the settings are stored");
  const platform::SettingsFile again = platform::readSettingsFile(rewritten);
  check(again.settings == file.settings, "what is stored reads back the same");
  if (!file.document.empty()) {
    const nlohmann::json before = nlohmann::json::parse(file.document);
    const nlohmann::json after = nlohmann::json::parse(again.document);
    for (auto it = before.begin(); it != before.end(); ++it)
      check(after.contains(it.key()), "a rewrite keeps every field of the file");
  }
  return 0;
}
