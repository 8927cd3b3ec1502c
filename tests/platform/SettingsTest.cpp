// The settings file: its JSON form, changes checked field by field, the defaults when
// the file is missing or damaged, what is read of a file at all, and what a rewrite keeps.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TempDir.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace fs = std::filesystem;
using namespace q58;
using platform::Settings;
using testsupport::TempDir;

namespace {

// The stream closes when the function returns, so the text is on file before the caller loads it.
// Binary mode keeps the bytes as given, which the row holding a zero byte needs, and an existing
// file is replaced whole.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Pins the written form to the character, so a new field, another default or another key order
// fails here.
TEST(Settings, DefaultsAndTheirJson) {
  const Settings s;
  // The raw literals join into one string. Whole strings are compared, so 3.0 must not be written
  // as 3.
  EXPECT_EQ(platform::settingsToJson(s),
            R"({"events":{"acceleration":{"on":true,"threshold":3.0},"braking":{"on":true,"threshold":3.5},)"
            R"("shock":{"on":true,"thresholdG":0.5}},"playNextDrive":false,"positionFormat":"dms","speedUnit":"kmh",)"
            R"("timeZone":{"mode":"local","name":"","offsetMinutes":0}})");
  // What is written reads back the same.
  EXPECT_EQ(platform::applySettingsJson(Settings{}, platform::settingsToJson(s)), s);
}

TEST(Settings, ChangesAreCheckedFieldByField) {
  // Each object below is the defaults with one field or group altered. As the rows compare whole
  // Settings, they also prove that nothing else moved.
  Settings mph;
  mph.speedUnit = platform::SpeedUnit::Mph;
  Settings fixed;
  fixed.timeZone = {platform::TimeZoneMode::Fixed, -330};
  Settings quietShock;
  // The pair is the on switch and the threshold; in the JSON the same threshold is called
  // thresholdG.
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

  // The shock rows probe both sides of the range: 0.1 and 2 are taken, 0.05 and 2.5 refused. For
  // offsetMinutes, 841 and -721 must be refused. 1e400 is too large for a double, so it is
  // expected to fail as "not JSON" instead of as a value out of range.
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
    // Each row starts from fresh defaults, so no row depends on the one before it.
    const auto result = platform::applySettingsJson(Settings{}, c.json, &error);
    // Both sides are optionals: a refused change must give none, not the defaults or a
    // half-applied result.
    EXPECT_EQ(result, c.expected);
    // A refused row's message must contain the given part. The empty string is found at position 0
    // of any text, so for an accepted row this line holds whatever error contains.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // A change keeps what it does not name.
  EXPECT_EQ(platform::applySettingsJson(mph, R"({"timeZone":{"mode":"fixed","offsetMinutes":-330}})")->speedUnit,
            platform::SpeedUnit::Mph);
}

TEST(Settings, StoredAtomicallyAndReadBack) {
  TempDir scratch("settings");
  // The test does not create config/q58player, so storing has to make the missing folders itself.
  const std::string path = (scratch.path() / "config" / "q58player" / "settings.json").string();
  Settings s;
  s.speedUnit = platform::SpeedUnit::Mph;
  s.timeZone = {platform::TimeZoneMode::Fixed, 120};
  s.acceleration = {false, 2.5};
  // An assertion that stops the test, since the checks below need the stored file.
  ASSERT_TRUE(platform::storeSettings(path, s).ok());
  EXPECT_EQ(platform::loadSettings(path), s);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file is in its folder: no temporary name stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
}

TEST(Settings, MissingOrDamagedFileGivesDefaultsAndALogLine) {
  TempDir scratch("settings");
  struct Case {
    const char* name;
    // An optional keeps "no file" apart from an empty file; the two must give different log lines.
    // The binary row passes its length, 3, because its text starts with a zero byte and would
    // otherwise end there.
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
    // Made before the load and anew for each row, so that the count of one below covers this load
    // alone.
    log::Capture capture;
    EXPECT_EQ(platform::loadSettings(path.string()), Settings{});
    EXPECT_TRUE(capture.contains(c.logged));
    EXPECT_EQ(capture.lines().size(), 1u);
  }
}

// The environment belongs to the whole process, so the old value is put back at the end. The
// checks are EXPECTs, which do not return early and skip that. An empty or relative
// XDG_CONFIG_HOME must count as unset.
TEST(Settings, PathFollowsXdgConfigHome) {
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  // A copy, because the setenv and unsetenv calls below may invalidate the text getenv pointed to.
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
  // The old pointer is tested for null but not read. This tells a variable that was set but empty,
  // which is set to empty again, from one that was not set at all.
  if (oldConfig) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace

namespace q58 {
namespace {

// What loading a settings file gave, found in a child process, so that a read that hangs
// (a FIFO) or never ends (a device) fails the test at its deadline, or once the child has
// grown past a memory bound, instead of holding the test or the machine.
struct ChildLoad {
  bool finished = false;  // false: the child was still reading at the deadline or grew too big
  bool defaults = false;  // the settings read were the defaults
  std::string log;        // the system log lines, one a line
};

// The child loads the file and sends a report through a pipe: a first line "defaults" or
// "changed", then the captured log lines. The parent collects it until the pipe ends, the deadline
// passes or the child grows too big, then reaps the child and splits the report.
ChildLoad loadInChild(const std::string& path, std::chrono::seconds deadline) {
  int fds[2];
  // The untouched result has finished false, so the caller reports a failure.
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  // The child leaves through _exit, so it does not run the exit handlers and static destructors it
  // inherited from the test program, nor go on to the remaining tests.
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    {
      log::Capture capture;
      const platform::Settings s = platform::loadSettings(path);
      report = s == platform::Settings{} ? "defaults\n" : "changed\n";
      for (const std::string& line : capture.lines()) report += line + "\n";
    }
    // A write to a pipe may take just part of the data, so the loop goes on from where the last
    // one stopped.
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildLoad result;
  std::string text;
  // The steady clock is not moved by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Far above what reading a file of at most 1 MiB takes, far below what an endless read
  // reaches before the deadline.
  constexpr long long MEMORY_BOUND_BYTES = 512ll << 20;
  const std::string statm = "/proc/" + std::to_string(child) + "/statm";
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The first two numbers of statm are the total and the resident size in pages. If they cannot
    // be read, both stay 0 and the memory check passes.
    long long pages = 0, resident = 0;
    std::ifstream(statm) >> pages >> resident;
    // With 4096-byte pages the bound is 131072 pages; one more ends the wait with finished still
    // false.
    if (resident * ::sysconf(_SC_PAGESIZE) > MEMORY_BOUND_BYTES) break;
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most 50 ms at a time, so that memory is looked at again while the child is silent.
    // With 30 ms left it waits 30. A timeout or an interrupted poll goes back to the deadline
    // check.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // A read of 0 bytes is the end of the pipe, which comes once the child has ended. It depends
    // on the parent having closed its own copy of the write end above.
    if (n <= 0) {
      result.finished = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Must come before waitpid, which would otherwise block on a child that is still reading.
  if (!result.finished) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A crash closes the pipe as well, so the end of the data is not enough: the child must also
  // have exited by itself with status 0.
  result.finished = result.finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.defaults = text.starts_with("defaults\n");
  // For "defaults\nabc\n" the newline is at 8, so the log is the text from 9, "abc\n". Without a
  // newline, npos + 1 wraps to 0 and the whole text becomes the log.
  result.log = text.substr(std::min(text.size(), text.find('\n') + 1));
  return result;
}

// Spaces after a JSON value are allowed, so the text stays valid at the wanted size. The 19
// characters of {"speedUnit":"mph"} get 1048557 spaces to reach 1 MiB. The size must not be below
// the text's length, or the unsigned subtraction wraps.
std::string padded(const std::string& json, std::size_t size) { return json + std::string(size - json.size(), ' '); }

TEST(SettingsFile, OnlyASmallRegularFileIsRead) {
  TempDir scratch("settings-file");
  // The huge offsets test the order of range check and narrowing: cut to 32 bits, 2^64-1 becomes
  // -1 and both 2^63 and -2^63 become 0, which would pass as ordinary offsets. The size rows show
  // that exactly 1048576 bytes are still read.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    // Files expected to load set speedUnit to mph, so that a successful read differs from the
    // defaults.
    bool defaults;
    const char* logged;  // part of the one log line; "" for none
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true,
       "is a FIFO or special file"},
      {"link to an endless device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, true,
       "is a FIFO or special file"},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, true, "is a folder"},
      {"2 MiB", [](const std::string& p) { writeText(p, padded(R"({"speedUnit":"mph"})", 2 << 20)); }, true,
       "larger than 1048576 bytes"},
      {"just 1 MiB", [](const std::string& p) { writeText(p, padded(R"({"speedUnit":"mph"})", 1 << 20)); }, false,
       ""},
      {"a million [", [](const std::string& p) { writeText(p, std::string(1000000, '[')); }, true,
       "nested deeper than"},
      {"deep inside a field", [](const std::string& p) { writeText(p, R"({"future":)" + std::string(40, '[') + "}"); },
       true, "nested deeper than"},
      {"brackets in a string are text",
       [](const std::string& p) { writeText(p, R"({"speedUnit":"mph","note":")" + std::string(100, '[') + R"("})"); },
       false, ""},
      {"2^64-1 minutes", [](const std::string& p) { writeText(p, R"({"timeZone":{"offsetMinutes":18446744073709551615}})"); },
       true, "offsetMinutes is not between"},
      {"2^63 minutes", [](const std::string& p) { writeText(p, R"({"timeZone":{"offsetMinutes":9223372036854775808}})"); },
       true, "offsetMinutes is not between"},
      {"-2^63 minutes", [](const std::string& p) { writeText(p, R"({"timeZone":{"offsetMinutes":-9223372036854775808}})"); },
       true, "offsetMinutes is not between"},
      {"2^64-1 g", [](const std::string& p) { writeText(p, R"({"events":{"shock":{"thresholdG":18446744073709551615}}})"); },
       true, "events.shock.thresholdG"},
      {"a newer version's fields",
       [](const std::string& p) {
         // Unknown fields, at the top and inside timeZone, pass without a log line in a file,
         // while applySettingsJson refuses them in a change.
         writeText(p, R"({"speedUnit":"mph","library":{"folder":"/x"},"timeZone":{"mode":"utc","rule":"eu"}})");
       },
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.file(std::string(c.name) + ".json");
    c.make(path);
    const ChildLoad load = loadInChild(path, std::chrono::seconds(60));
    EXPECT_TRUE(load.finished) << "the read did not end";
    // A killed child's report may be missing or cut, so its other results are not judged.
    if (!load.finished) continue;
    EXPECT_EQ(load.defaults, c.defaults) << load.log;
    // Silence needs its own comparison, because searching for an empty string would succeed in any
    // log.
    if (c.logged[0] != '\0') {
      EXPECT_NE(load.log.find(c.logged), std::string::npos) << load.log;
    } else {
      EXPECT_EQ(load.log, "");
    }
  }
}

TEST(SettingsFile, ARewriteKeepsFieldsItDoesNotKnow) {
  TempDir scratch("settings-file");
  const std::string path = scratch.file("settings.json");
  // Unknown fields lie at three places: a whole object at the top, one inside events.shock and one
  // inside timeZone beside a field that the change rewrites.
  writeText(path, R"({"speedUnit":"mph","library":{"folder":"/x","depth":[1,2]},)"
                  R"("events":{"shock":{"on":false,"sensitivity":"high"}},"timeZone":{"mode":"utc","rule":"eu"}})");
  platform::SettingsStore store(path);
  EXPECT_EQ(store.current().speedUnit, platform::SpeedUnit::Mph);
  EXPECT_FALSE(store.current().shock.on);
  EXPECT_EQ(store.current().timeZone.mode, platform::TimeZoneMode::Utc);

  const auto change = store.change(R"({"timeZone":{"mode":"fixed","offsetMinutes":60}})");
  ASSERT_EQ(change.error, "");
  // Reads the file itself, not the store's memory, so this checks what reached the disk. Comparing
  // parsed values leaves spacing and key order free.
  const nlohmann::json written = nlohmann::json::parse(testsupport::readFile(path));
  EXPECT_EQ(written["library"], nlohmann::json::parse(R"({"folder":"/x","depth":[1,2]})"));
  EXPECT_EQ(written["events"]["shock"]["sensitivity"], "high");
  // The change does not name this known field, so its value from the file must survive, not fall
  // back to the default true.
  EXPECT_EQ(written["events"]["shock"]["on"], false);
  EXPECT_EQ(written["timeZone"]["rule"], "eu");
  EXPECT_EQ(written["timeZone"]["mode"], "fixed");
  EXPECT_EQ(written["timeZone"]["offsetMinutes"], 60);
  EXPECT_EQ(written["speedUnit"], "mph");
  // What was written reads back as what is in force.
  EXPECT_EQ(platform::loadSettings(path), change.settings);

  // A change from the page still names only known fields.
  EXPECT_NE(store.change(R"({"library":{"folder":"/y"}})").error.find("unknown field settings.library"),
            std::string::npos);
}

}  // namespace
}  // namespace q58
