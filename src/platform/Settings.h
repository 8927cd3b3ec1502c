#pragma once
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Status.h"

namespace q58::platform {

// The user's choices that outlive a run: which driving events are looked for and how
// strong they must be, the unit speeds are shown in, the time zone times are shown in, how
// positions are written and whether the next drive follows at a drive's end. They live in one JSON file, $XDG_CONFIG_HOME/q58player/settings.json.

// One kind of driving event: whether it is looked for, and the strength it must reach
// (g for shocks, m/s2 for braking and acceleration).
struct EventSetting {
  bool on = true;
  double threshold = 0;
  bool operator==(const EventSetting&) const = default;
};

enum class SpeedUnit { Kmh, Mph };

enum class TimeZoneMode {
  Local,  // the desktop's zone, daylight saving included
  Utc,
  Fixed,  // offsetMinutes east of UTC, all year
  Named,  // the zone of the time zone database called name, daylight saving included
};

struct TimeZoneSetting {
  TimeZoneSetting() = default;
  TimeZoneSetting(TimeZoneMode m, int offset = 0, std::string zoneName = {})
      : mode(m), offsetMinutes(offset), name(std::move(zoneName)) {}

  TimeZoneMode mode = TimeZoneMode::Local;
  int offsetMinutes = 0;  // used when mode is Fixed
  std::string name;       // used when mode is Named: "Europe/Paris"
  bool operator==(const TimeZoneSetting&) const = default;
};

// How a position is written: degrees, minutes and seconds, or decimal degrees.
enum class PositionFormat { Dms, Decimal };

struct Settings {
  EventSetting shock{true, 0.5};
  EventSetting braking{true, 3.5};
  EventSetting acceleration{true, 3.0};
  SpeedUnit speedUnit = SpeedUnit::Kmh;
  TimeZoneSetting timeZone;
  PositionFormat positionFormat = PositionFormat::Dms;
  bool playNextDrive = false;  // at a drive's end the next drive starts at once
  bool operator==(const Settings&) const = default;
};

// The ranges a stored value must lie in.
inline constexpr double kShockMinG = 0.1, kShockMaxG = 2.0;
inline constexpr double kDrivingMin = 0.5, kDrivingMax = 10.0;  // m/s2, braking and acceleration
inline constexpr int kOffsetMinMinutes = -12 * 60, kOffsetMaxMinutes = 14 * 60;

// The settings as the file and the command hold them:
// {"events":{"shock":{"on":true,"thresholdG":0.5},"braking":{"on":true,"threshold":3.5},
//  "acceleration":{"on":true,"threshold":3.0}},"speedUnit":"kmh",
//  "timeZone":{"mode":"local","name":"","offsetMinutes":0},"positionFormat":"dms","playNextDrive":false}
// A named zone must be one the time zone database knows.
std::string settingsToJson(const Settings& settings);

// The largest settings file read, and the deepest nesting of objects and lists taken
// (the settings nest three deep): anything beyond is damage, refused before it costs
// time or memory.
inline constexpr std::size_t kSettingsMaxBytes = 1 << 20;
inline constexpr int kSettingsMaxDepth = 16;

// What a field this version does not know means: in a change from the page it is a
// mistake (Refuse); in the file it may be a newer version's, so it is passed over (Pass)
// and kept when the file is rewritten.
enum class UnknownFields { Refuse, Pass };

// base with the fields json names replaced; fields it leaves out keep base's values.
// Text that is no JSON object or nests deeper than kSettingsMaxDepth, an unknown field
// (unless passed), a wrong type or a value out of its range refuses the whole change:
// none, and error says why.
std::optional<Settings> applySettingsJson(const Settings& base, std::string_view json, std::string* error = nullptr,
                                          UnknownFields unknown = UnknownFields::Refuse);

// The file's place: $XDG_CONFIG_HOME/q58player/settings.json, ~/.config when unset or
// not absolute.
std::string defaultSettingsPath();

// The settings file as read: its settings, and its text when it was a sound JSON object,
// so that a rewrite keeps the fields this version does not know.
struct SettingsFile {
  Settings settings;
  std::string document;  // empty when the file was missing or damaged
};

// The settings in the file at path. Only a regular file of at most kSettingsMaxBytes is
// read (opened without blocking: a FIFO, a device or a folder there is refused at once).
// A missing, unreadable or damaged file gives the defaults and one system log line; this
// never fails.
SettingsFile readSettingsFile(const std::string& path);
Settings loadSettings(const std::string& path);

// Writes settings to path atomically and durably (flushed to the disk before it takes the
// name), making its folder when missing. kept: the text the file held (see SettingsFile);
// its fields beyond this version's stay as they were.
Status storeSettings(const std::string& path, const Settings& settings, const std::string& kept = {});

// The settings of a run, shared by whoever reads or changes them: loaded once, and each
// accepted change stored at once.
// Thread: any; the fields are guarded by mutex_.
class SettingsStore {
 public:
  explicit SettingsStore(std::string path);  // loads the file at path (see loadSettings)

  Settings current() const;

  struct Change {
    Settings settings;  // the settings in force after the change
    std::string error;  // empty when the change was taken and stored
  };
  // Applies json as applySettingsJson does and stores the result. A refused change leaves
  // the settings as they were; one that cannot be stored is kept for this run.
  Change change(std::string_view json);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable std::mutex mutex_;
  Settings settings_;  // guarded by mutex_
  std::string kept_;   // guarded by mutex_: the file's text, for the fields we do not know
};

}  // namespace q58::platform
