// The settings file: its JSON form, changes checked field by field, and the defaults when
// the file is missing or damaged.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace fs = std::filesystem;
using namespace q58;
using platform::Settings;
using testsupport::TempDir;

namespace {

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(Settings, DefaultsAndTheirJson) {
  const Settings s;
  EXPECT_EQ(platform::settingsToJson(s),
            R"({"events":{"acceleration":{"on":true,"threshold":3.0},"braking":{"on":true,"threshold":3.5},)"
            R"("shock":{"on":true,"thresholdG":0.5}},"playNextDrive":false,"positionFormat":"dms","speedUnit":"kmh",)"
            R"("timeZone":{"mode":"local","name":"","offsetMinutes":0}})");
  // What is written reads back the same.
  EXPECT_EQ(platform::applySettingsJson(Settings{}, platform::settingsToJson(s)), s);
}

TEST(Settings, ChangesAreCheckedFieldByField) {
  Settings mph;
  mph.speedUnit = platform::SpeedUnit::Mph;
  Settings fixed;
  fixed.timeZone = {platform::TimeZoneMode::Fixed, -330};
  Settings quietShock;
  quietShock.shock = {false, 1.2};
  Settings braking;
  braking.braking.threshold = 4;
  Settings utc;
  utc.timeZone.mode = platform::TimeZoneMode::Utc;
  Settings paris;
  paris.timeZone = {platform::TimeZoneMode::Named, 0, "Europe/Paris"};
  Settings decimal;
  decimal.positionFormat = platform::PositionFormat::Decimal;
  Settings nextDrive;
  nextDrive.playNextDrive = true;

  struct Case {
    const char* json;
    std::optional<Settings> expected;  // none: refused
    const char* error;                 // part of the refusal's text
  } cases[] = {
      {R"({})", Settings{}, ""},
      {R"({"speedUnit":"mph"})", mph, ""},
      {R"({"timeZone":{"mode":"fixed","offsetMinutes":-330}})", fixed, ""},
      {R"({"timeZone":{"mode":"utc"}})", utc, ""},
      {R"({"timeZone":{"mode":"named","name":"Europe/Paris"}})", paris, ""},
      {R"({"positionFormat":"decimal"})", decimal, ""},
      {R"({"playNextDrive":true})", nextDrive, ""},
      {R"({"timeZone":{"mode":"named"}})", std::nullopt, "timeZone.name"},
      {R"({"timeZone":{"mode":"named","name":"Europe/Atlantis"}})", std::nullopt, "timeZone.name"},
      {R"({"timeZone":{"mode":"named","name":"GMT+2"}})", std::nullopt, "timeZone.name"},
      {R"({"timeZone":{"mode":"named","name":"../../etc/passwd"}})", std::nullopt, "timeZone.name"},
      {R"({"timeZone":{"mode":"named","name":7}})", std::nullopt, "timeZone.name"},
      {R"({"positionFormat":"utm"})", std::nullopt, "positionFormat"},
      {R"({"playNextDrive":"yes"})", std::nullopt, "playNextDrive"},
      {R"({"events":{"shock":{"on":false,"thresholdG":1.2}}})", quietShock, ""},
      {R"({"events":{"braking":{"threshold":4}}})", braking, ""},
      {R"({"events":{"shock":{"thresholdG":0.1}}})", [] { Settings s; s.shock.threshold = 0.1; return s; }(), ""},
      {R"({"events":{"shock":{"thresholdG":2}}})", [] { Settings s; s.shock.threshold = 2; return s; }(), ""},
      {R"({"events":{"shock":{"thresholdG":0.05}}})", std::nullopt, "events.shock.thresholdG"},
      {R"({"events":{"shock":{"thresholdG":2.5}}})", std::nullopt, "events.shock.thresholdG"},
      {R"({"events":{"shock":{"thresholdG":"0.5"}}})", std::nullopt, "not a number"},
      {R"({"events":{"shock":{"on":1}}})", std::nullopt, "events.shock.on"},
      {R"({"events":{"braking":{"threshold":-3.5}}})", std::nullopt, "events.braking.threshold"},
      {R"({"events":{"acceleration":{"threshold":1e400}}})", std::nullopt, "not JSON"},
      {R"({"events":{"wheelie":{}}})", std::nullopt, "unknown field events.wheelie"},
      {R"({"speedUnit":"knots"})", std::nullopt, "speedUnit"},
      {R"({"timeZone":{"mode":"mars"}})", std::nullopt, "timeZone.mode"},
      {R"({"timeZone":{"offsetMinutes":841}})", std::nullopt, "offsetMinutes"},
      {R"({"timeZone":{"offsetMinutes":-721}})", std::nullopt, "offsetMinutes"},
      {R"({"timeZone":{"offsetMinutes":60.5}})", std::nullopt, "whole number"},
      {R"({"colour":"red"})", std::nullopt, "unknown field settings.colour"},
      {R"([])", std::nullopt, "not an object"},
      {R"({"speedUnit":"mph")", std::nullopt, "not JSON"},
      {"", std::nullopt, "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error;
    const auto result = platform::applySettingsJson(Settings{}, c.json, &error);
    EXPECT_EQ(result, c.expected);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // A change keeps what it does not name.
  EXPECT_EQ(platform::applySettingsJson(mph, R"({"timeZone":{"mode":"fixed","offsetMinutes":-330}})")->speedUnit,
            platform::SpeedUnit::Mph);
}

TEST(Settings, StoredAtomicallyAndReadBack) {
  TempDir scratch("settings");
  const std::string path = (scratch.path() / "config" / "q58player" / "settings.json").string();
  Settings s;
  s.speedUnit = platform::SpeedUnit::Mph;
  s.timeZone = {platform::TimeZoneMode::Fixed, 120};
  s.acceleration = {false, 2.5};
  ASSERT_TRUE(platform::storeSettings(path, s).ok());
  EXPECT_EQ(platform::loadSettings(path), s);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file is in its folder: no temporary name stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
}

TEST(Settings, MissingOrDamagedFileGivesDefaultsAndALogLine) {
  TempDir scratch("settings");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* logged;
  } cases[] = {
      {"missing", std::nullopt, "cannot be read; using the defaults"},
      {"cut short", R"({"speedUnit":"mph","timeZ)", "is damaged (not JSON); using the defaults"},
      {"empty", "", "is damaged (not JSON); using the defaults"},
      {"out of range", R"({"events":{"shock":{"thresholdG":9}}})", "is damaged (events.shock.thresholdG"},
      {"binary", std::string("\x00\xff\xfe", 3), "is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch.path() / (std::string(c.name) + ".json");
    if (c.content) writeText(path, *c.content);
    log::Capture capture;
    EXPECT_EQ(platform::loadSettings(path.string()), Settings{});
    EXPECT_TRUE(capture.contains(c.logged));
    EXPECT_EQ(capture.lines().size(), 1u);
  }
}

TEST(Settings, PathFollowsXdgConfigHome) {
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = oldConfig ? oldConfig : "";
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct Case {
    const char* config;  // null: unset
    std::string expected;
  } cases[] = {
      {"/tmp/cfg", "/tmp/cfg/q58player/settings.json"},
      {nullptr, home + "/.config/q58player/settings.json"},
      {"", home + "/.config/q58player/settings.json"},
      {"relative/cfg", home + "/.config/q58player/settings.json"},
  };
  for (const Case& c : cases) {
    if (c.config) ::setenv("XDG_CONFIG_HOME", c.config, 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(platform::defaultSettingsPath(), c.expected);
  }
  if (oldConfig) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
