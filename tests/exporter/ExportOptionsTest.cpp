// q58-export's option reading: every value is taken whole or refused, before any file is
// looked at.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ExportOptions.h"

namespace q58::exportcli {
namespace {

using Action = Command::Action;

// One command line as readCommand gets it: the words after the program's name, already split, so
// no shell takes part and an empty string is a real argument.
struct OptionCase {
  std::vector<std::string> arguments;
  Action action;
  // A refused row may leave this empty too; the loop then asks for the usage text instead of a
  // message.
  const char* error;  // part of the refusal; "" when taken
};

// The rows probe both ends of each range as well as odd spellings: --crf 52 is refused while 0 is
// taken, --zone +15 is refused while +14 is taken. An option with an empty value and one that ends
// the line without a value get the same refusal.
TEST(ExportOptions, ValuesAreTakenWholeOrRefused) {
  const OptionCase cases[] = {
      {{"--video", "--zone", "+5x", "a.sd", "out"}, Action::Refused, "--zone needs"},
      {{"--video", "--zone", "+2147483647", "a.sd", "out"}, Action::Refused, "--zone needs"},
      {{"--video", "--zone", "-2147483648", "a.sd", "out"}, Action::Refused, "--zone needs"},
      {{"--video", "--zone", "+15", "a.sd", "out"}, Action::Refused, "--zone needs"},
      {{"--video", "--zone", "+02:5", "a.sd", "out"}, Action::Refused, "--zone needs"},
      {{"--video", "--zone", "+02:60", "a.sd", "out"}, Action::Refused, "--zone needs"},
      {{"--video", "--zone", "+ 2", "a.sd", "out"}, Action::Refused, "--zone needs"},
      {{"--video", "--zone", "+", "a.sd", "out"}, Action::Refused, "--zone needs"},
      {{"--video", "--zone", "", "a.sd", "out"}, Action::Refused, "--zone needs"},
      {{"--video", "a.sd", "out", "--zone"}, Action::Refused, "--zone needs"},
      {{"--video", "--crf", "", "a.sd", "out"}, Action::Refused, "--crf needs"},
      {{"--video", "--crf", "52", "a.sd", "out"}, Action::Refused, "--crf needs"},
      {{"--video", "--crf", "-1", "a.sd", "out"}, Action::Refused, "--crf needs"},
      {{"--video", "--crf", "+20", "a.sd", "out"}, Action::Refused, "--crf needs"},
      {{"--video", "--crf", " 20", "a.sd", "out"}, Action::Refused, "--crf needs"},
      {{"--video", "--crf", "99999999999999999999", "a.sd", "out"}, Action::Refused, "--crf needs"},
      {{"--video", "--preset", "", "a.sd", "out"}, Action::Refused, "--preset needs"},
      {{"--video", "--preset", "warp", "a.sd", "out"}, Action::Refused, "--preset needs"},
      {{"--video", "--layout", "", "a.sd", "out"}, Action::Refused, "--layout needs"},
      {{"--video", "--from", "1x", "a.sd", "out"}, Action::Refused, "--from needs"},
      {{"--video", "--fast", "a.sd", "out"}, Action::Refused, "unknown option --fast"},
      {{"--video", "a.sd"}, Action::Refused, ""},
      {{"--from", "", "a.sd", "out"}, Action::Refused, "--from needs a time in seconds"},
      {{"--still", "1:", "a.sd", "out"}, Action::Refused, "--still needs a time in seconds"},
      {{"a.sd", "out", "--to"}, Action::Refused, "--to needs a time in seconds"},
      {{"--help"}, Action::Help, ""},
      {{"a.sd", "b.sd", "out"}, Action::Export, ""},
      {{"--video", "--zone", "+14", "--crf", "0", "--preset", "veryslow", "a.sd", "out"}, Action::Evidence, ""},
  };
  for (const OptionCase& c : cases) {
    // The quotes keep an empty argument, or one with a leading space such as ' 20', visible in a
    // failure's trace.
    std::string shown;
    for (const std::string& a : c.arguments) shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    const Command command = readCommand(c.arguments, platform::Settings{});
    EXPECT_EQ(command.action, c.action) << command.error;
    // Searching for "" succeeds in any string, so for rows without an expected text this line
    // proves nothing; the action above decides them.
    EXPECT_NE(command.error.find(c.error), std::string::npos) << command.error;
    // With --video and a single path there is no one option to blame, so the refusal has to come
    // with the usage.
    if (c.action == Action::Refused && c.error[0] == '\0') {
      EXPECT_TRUE(command.showUsage);
    }
  }
}

// The sign covers hours and minutes together: -05:30 is -(5 * 60 + 30) = -330, not -270. The
// accepted range runs from -12:00 to +14:00, and one minute beyond either end is refused.
TEST(ExportOptions, ZoneOffsetsAreMinutesEast) {
  const struct {
    const char* text;
    std::optional<int> minutes;
  } cases[] = {
      {"+2", 120},      {"+02", 120},       {"+02:00", 120},       {"-05:30", -330},      {"+14:00", 840},
      {"-12:00", -720}, {"+00:00", 0},      {"-12:01", std::nullopt}, {"+14:01", std::nullopt},
      {"+5x", std::nullopt}, {"+2147483647", std::nullopt}, {"+002", std::nullopt}, {"+2:", std::nullopt},
      {"2", std::nullopt},   {"+-2", std::nullopt},          {"+2:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals keeps a refusal apart from a zero offset: "+00:00" must give 0, which
    // does not equal nullopt.
    EXPECT_EQ(readZoneOffset(c.text), c.minutes);
  }
}

// Settings fill in what the command line leaves out, and a named option wins over them.
TEST(ExportOptions, EvidenceTakesUnitAndZoneFromSettingsUnlessNamed) {
  platform::Settings settings;
  settings.speedUnit = platform::SpeedUnit::Mph;
  // 330 is +05:30. The second command names -05:30, so a setting that was wrongly kept, or a lost
  // sign, would show.
  settings.timeZone = {platform::TimeZoneMode::Fixed, 330};
  Command fromSettings = readCommand({"--video", "a.sd", "b.sd", "out"}, settings);
  ASSERT_EQ(fromSettings.action, Action::Evidence);
  EXPECT_EQ(fromSettings.evidenceRequest.options.unit, platform::SpeedUnit::Mph);
  EXPECT_EQ(fromSettings.evidenceRequest.options.zone, settings.timeZone);
  // The last path is the output folder, and the paths before it are the recordings in the order
  // given. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(fromSettings.evidenceRequest.recordings, (std::vector<std::string>{"a.sd", "b.sd"}));
  EXPECT_EQ(fromSettings.evidenceRequest.outputFolder, "out");

  // Unit and zone both differ from the settings here, and 51 is the highest --crf taken, since the
  // table above refuses 52.
  Command named = readCommand({"--video", "--unit", "kmh", "--zone", "-05:30", "--crf", "51", "a.sd", "out"}, settings);
  ASSERT_EQ(named.action, Action::Evidence);
  EXPECT_EQ(named.evidenceRequest.options.unit, platform::SpeedUnit::Kmh);
  EXPECT_EQ(named.evidenceRequest.options.zone, (platform::TimeZoneSetting{platform::TimeZoneMode::Fixed, -330}));
  EXPECT_EQ(named.evidenceRequest.options.crf, 51);
}

}  // namespace
}  // namespace q58::exportcli
