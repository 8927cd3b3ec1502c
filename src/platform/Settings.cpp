/*
 * Turns settings JSON into a Settings value and back, both for the file on disk and for changes
 * made during a run. Text goes through a nesting scan, the parser and then apply, which throws a
 * Refusal at the first bad field. applySettingsJson works on a copy, so its caller gets a complete
 * new value or none. Reading the file passes over unknown fields and falls back to the defaults,
 * while SettingsStore refuses a change that has them. The store reads the file once, keeps its
 * text, and lays the settings over that text at each write.
 */
#include "platform/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/OpenFile.h"
#include "platform/ZoneTime.h"

namespace q58::platform {
namespace {

using nlohmann::json;

const char* unitName(SpeedUnit unit) { return unit == SpeedUnit::Mph ? "mph" : "kmh"; }

// These names must match the ones apply compares against, or a stored file would be refused when
// read back. Local breaks out to the final return, which also covers a value outside the enum.
const char* modeName(TimeZoneMode mode) {
  switch (mode) {
    case TimeZoneMode::Utc: return "utc";
    case TimeZoneMode::Fixed: return "fixed";
    case TimeZoneMode::Named: return "named";
    case TimeZoneMode::Local: break;
  }
  return "local";
}

// Reading refuses with a text that names the field.
struct Refusal {
  std::string text;
};

// The object test comes before the Pass shortcut, so a list or a number in an object's place is
// refused even when unknown fields are passed. Without it, find on such a value would simply find
// nothing and the wrong type would go unnoticed.
void onlyKnown(const json& object, const std::string& where, std::initializer_list<const char*> known,
               UnknownFields unknown) {
  if (!object.is_object()) throw Refusal{where + " is not an object"};
  if (unknown == UnknownFields::Pass) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (const char* k : known) found = found || it.key() == k;
    if (!found) throw Refusal{"unknown field " + where + "." + it.key()};
  }
}

// Overwrites only the members the object holds; an absent one keeps what out already had. Both
// bounds are allowed: a shock thresholdG of 2.0 is taken, while 2.1 is refused as
// "events.shock.thresholdG is not between 0.1 and 2".
void readEvent(const json& object, const std::string& where, const char* thresholdKey, double low, double high,
               UnknownFields unknown, EventSetting& out) {
  onlyKnown(object, where, {"on", thresholdKey}, unknown);
  if (auto it = object.find("on"); it != object.end()) {
    if (!it->is_boolean()) throw Refusal{where + ".on is not true or false"};
    out.on = it->get<bool>();
  }
  if (auto it = object.find(thresholdKey); it != object.end()) {
    if (!it->is_number()) throw Refusal{where + "." + thresholdKey + " is not a number"};
    const double value = it->get<double>();
    // NaN compares false against both bounds and would slip through the range test, so finiteness
    // is tested by itself.
    if (!std::isfinite(value) || value < low || value > high) {
      std::ostringstream text;
      text << where << "." << thresholdKey << " is not between " << low << " and " << high;
      throw Refusal{text.str()};
    }
    out.threshold = value;
  }
}

// Writes into s field by field and may throw halfway, leaving the earlier fields changed. The
// caller must therefore pass a copy it can throw away.
void apply(const json& root, UnknownFields unknown, Settings& s) {
  onlyKnown(root, "settings", {"events", "speedUnit", "timeZone", "positionFormat", "playNextDrive"}, unknown);
  if (auto events = root.find("events"); events != root.end()) {
    onlyKnown(*events, "events", {"shock", "braking", "acceleration"}, unknown);
    if (auto it = events->find("shock"); it != events->end())
      readEvent(*it, "events.shock", "thresholdG", kShockMinG, kShockMaxG, unknown, s.shock);
    if (auto it = events->find("braking"); it != events->end())
      readEvent(*it, "events.braking", "threshold", kDrivingMin, kDrivingMax, unknown, s.braking);
    if (auto it = events->find("acceleration"); it != events->end())
      readEvent(*it, "events.acceleration", "threshold", kDrivingMin, kDrivingMax, unknown, s.acceleration);
  }
  if (auto it = root.find("speedUnit"); it != root.end()) {
    // A JSON value of another type compares unequal to a text, so a number or null ends in the
    // Refusal without a type check of its own.
    if (*it == "kmh") s.speedUnit = SpeedUnit::Kmh;
    else if (*it == "mph") s.speedUnit = SpeedUnit::Mph;
    else throw Refusal{"speedUnit is not \"kmh\" or \"mph\""};
  }
  // Name and offset are taken whatever the mode is, so switching to "utc" and back to "named"
  // keeps the earlier name. The zone check has to follow all three reads: a change may bring only
  // the mode or only the name, and what counts is the combination with the values s already had.
  if (auto zone = root.find("timeZone"); zone != root.end()) {
    onlyKnown(*zone, "timeZone", {"mode", "offsetMinutes", "name"}, unknown);
    if (auto it = zone->find("mode"); it != zone->end()) {
      if (*it == "local") s.timeZone.mode = TimeZoneMode::Local;
      else if (*it == "utc") s.timeZone.mode = TimeZoneMode::Utc;
      else if (*it == "fixed") s.timeZone.mode = TimeZoneMode::Fixed;
      else if (*it == "named") s.timeZone.mode = TimeZoneMode::Named;
      else throw Refusal{"timeZone.mode is not \"local\", \"utc\", \"fixed\" or \"named\""};
    }
    if (auto it = zone->find("name"); it != zone->end()) {
      if (!it->is_string()) throw Refusal{"timeZone.name is not a text"};
      s.timeZone.name = it->get<std::string>();
    }
    if (auto it = zone->find("offsetMinutes"); it != zone->end()) {
      // True for signed and unsigned integers alike, but not for 60.0, which the parser stores as
      // a floating-point number.
      if (!it->is_number_integer()) throw Refusal{"timeZone.offsetMinutes is not a whole number"};
      // A number above the largest signed one is stored unsigned: read it as such, never
      // as its bits in a signed number (2^64-1 is no -1).
      const bool inRange = it->is_number_unsigned()
                               ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(kOffsetMaxMinutes)
                               : it->get<std::int64_t>() >= kOffsetMinMinutes && it->get<std::int64_t>() <= kOffsetMaxMinutes;
      if (!inRange) throw Refusal{"timeZone.offsetMinutes is not between -720 and 840"};
      // The range test must come first: only then does the value fit an int, and an unsigned one
      // convert unchanged.
      s.timeZone.offsetMinutes = static_cast<int>(it->get<std::int64_t>());
    }
    // The name is checked whenever it is in force, so a stored file naming a zone the
    // database no longer knows falls back to the defaults like any damaged file.
    if (s.timeZone.mode == TimeZoneMode::Named && !isKnownZone(s.timeZone.name))
      throw Refusal{"timeZone.name is not a zone of the time zone database"};
  }
  if (auto it = root.find("positionFormat"); it != root.end()) {
    if (*it == "dms") s.positionFormat = PositionFormat::Dms;
    else if (*it == "decimal") s.positionFormat = PositionFormat::Decimal;
    else throw Refusal{"positionFormat is not \"dms\" or \"decimal\""};
  }
  if (auto it = root.find("playNextDrive"); it != root.end()) {
    if (!it->is_boolean()) throw Refusal{"playNextDrive is not true or false"};
    s.playNextDrive = it->get<bool>();
  }
}

// How deep objects and lists nest, outside strings; stops counting past limit. The parser
// builds a value per level, so a file of a million "[" would cost seconds and much memory.
bool nestsDeeperThan(std::string_view text, int limit) {
  // With limit 1, "[[1]]" reaches depth 2 at its second bracket and is reported there, without
  // reading the rest.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string and brackets
      // after it stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // The kind of bracket is not matched and stray closers may take the depth below zero;
      // malformed text is left for the parser to reject.
      --depth;
    }
  }
  return false;
}

// Reads a regular file of at most limit bytes through its descriptor.
Status readSmallFile(const std::string& path, std::size_t limit, std::string& out) {
  OpenedFile file;
  if (Status opened = openForReading(path, file); !opened.ok()) return opened;
  // Refuses by the size fstat gave, before a byte is read; the loop below checks again with what
  // really arrives.
  if (file.info.st_size < 0 || static_cast<std::uint64_t>(file.info.st_size) > limit)
    return Status::failure(path + ": larger than " + std::to_string(limit) + " bytes", EFBIG);
  out.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
    // A signal can interrupt read before it delivers anything; that is a retry, not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno(path, errno);
    if (n == 0) return {};
    // The file may have grown since it was looked at.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return Status::failure(path + ": larger than " + std::to_string(limit) + " bytes", EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string settingsToJson(const Settings& s) {
  // An initializer list becomes a JSON object only when each element is a pair starting with a
  // text, so a new field must be such a pair or its whole level turns into a list. All fields are
  // written, defaults included, so that the merge in storeSettings replaces every known value of
  // the old document.
  json root = {
      {"events",
       {{"shock", {{"on", s.shock.on}, {"thresholdG", s.shock.threshold}}},
        {"braking", {{"on", s.braking.on}, {"threshold", s.braking.threshold}}},
        {"acceleration", {{"on", s.acceleration.on}, {"threshold", s.acceleration.threshold}}}}},
      {"speedUnit", unitName(s.speedUnit)},
      {"timeZone",
       {{"mode", modeName(s.timeZone.mode)}, {"offsetMinutes", s.timeZone.offsetMinutes}, {"name", s.timeZone.name}}},
      {"positionFormat", s.positionFormat == PositionFormat::Decimal ? "decimal" : "dms"},
      {"playNextDrive", s.playNextDrive},
  };
  return root.dump();
}

std::optional<Settings> applySettingsJson(const Settings& base, std::string_view text, std::string* error,
                                          UnknownFields unknown) {
  if (nestsDeeperThan(text, kSettingsMaxDepth)) {
    if (error) *error = "nested deeper than " + std::to_string(kSettingsMaxDepth);
    return std::nullopt;
  }
  // No exceptions out of the parser: damaged text is a refusal like any other.
  const json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) {
    if (error) *error = "not JSON";
    return std::nullopt;
  }
  // apply changes this copy, so base stays whole when a later field is refused.
  Settings result = base;
  try {
    apply(root, unknown, result);
  } catch (const Refusal& refusal) {
    if (error) *error = refusal.text;
    return std::nullopt;
  } catch (const json::exception& wrong) {
    // A value of a known field the reader cannot hold; nothing else throws here.
    if (error) *error = wrong.what();
    return std::nullopt;
  }
  return result;
}

std::string defaultSettingsPath() {
  std::string folder;
  // An empty or relative value fails the leading slash test and counts as unset.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    folder = config;
  } else {
    // With HOME unset or empty the path becomes "/.config/q58player/settings.json".
    const char* home = std::getenv("HOME");
    folder = std::string(home && home[0] ? home : "") + "/.config";
  }
  return folder + "/q58player/settings.json";
}

SettingsFile readSettingsFile(const std::string& path) {
  std::string bytes;
  if (const Status read = readSmallFile(path, kSettingsMaxBytes, bytes); !read.ok()) {
    log::system("Settings: {} cannot be read; using the defaults ({})", path, read.message());
    return {};
  }
  std::string error;
  // Starting from Settings{} gives fields the file leaves out their default values. The text is
  // handed on only when it was accepted; after a refusal the document stays empty, so the next
  // store writes a fresh file instead of merging into the damaged one.
  if (auto settings = applySettingsJson(Settings{}, bytes, &error, UnknownFields::Pass))
    return {*settings, std::move(bytes)};
  log::system("Settings: {} is damaged ({}); using the defaults", path, error);
  return {};
}

Settings loadSettings(const std::string& path) { return readSettingsFile(path).settings; }

Status storeSettings(const std::string& path, const Settings& settings, const std::string& kept) {
  // Make the folders up to the file's; one that exists already is fine.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // For "/a/b/settings.json" this makes "/a", then "/a/b". The search starts at index 1 to pass
    // the leading slash, and the file name is never made a folder because no slash follows it.
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Status::fromErrno(folder, errno);
  }
  std::string text = settingsToJson(settings);
  if (!kept.empty()) {
    // The known fields are written over the file's own document; a merge patch keeps
    // every other field, at every level, as it was.
    json document = json::parse(kept, nullptr, false);
    if (document.is_object()) {
      // With {"theme":1,"speedUnit":"kmh"} kept and Mph in force, theme stays 1 and speedUnit
      // becomes "mph".
      document.merge_patch(json::parse(text));
      text = document.dump();
    }
  }
  return writeFileAtomically(path, text + "\n", 0600, Durability::Flushed);
}

// kept_ is set here and not refreshed after a store. That is enough, because it only supplies the
// unknown fields; the known ones are overwritten from settings_ at each write.
SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {
  SettingsFile file = readSettingsFile(path_);
  settings_ = file.settings;
  kept_ = std::move(file.document);
}

// Returns a copy made under the lock, so the caller holds a consistent snapshot that later changes
// do not touch.
Settings SettingsStore::current() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

SettingsStore::Change SettingsStore::change(std::string_view json) {
  // Held through the file write as well, so concurrent changes build on one another and reach the
  // disk in the order they took effect. A call to current waits meanwhile.
  std::lock_guard lock(mutex_);
  std::string error;
  const std::optional<Settings> changed = applySettingsJson(settings_, json, &error);
  if (!changed) return {settings_, error};
  // Set before storing, so a failed write still leaves the change in force, and the Change
  // returned carries both the new settings and the error.
  settings_ = *changed;
  if (const Status stored = storeSettings(path_, settings_, kept_); !stored.ok()) {
    log::system("Settings: not stored: {}", stored.message());
    return {settings_, "not stored: " + stored.message()};
  }
  return {settings_, ""};
}

}  // namespace q58::platform
