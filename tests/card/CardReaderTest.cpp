#include <gtest/gtest.h>

#include <regex>

#include "CardReader.h"
#include "CardTestSupport.h"
#include "card/CardAccess.h"

namespace q58::cardreader {
namespace {

using card::test::readFile;
using card::test::runProcess;

std::optional<UnitRange> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "q58-card-reader");
  return parseArguments(static_cast<int>(args.size()), args.data());
}

TEST(CardReader, AcceptsTwoDecimalNumbersInRange) {
  const struct {
    const char* first;
    const char* count;
  } accepted[] = {{"8", "2"}, {"24", "1"}, {"0", "0"}, {"131070", "2"}, {"131071", "1"}, {"131072", "0"}};
  for (const auto& a : accepted) {
    auto range = parse({a.first, a.count});
    ASSERT_TRUE(range) << a.first << " " << a.count;
    EXPECT_EQ(std::to_string(range->first), a.first);
    EXPECT_EQ(std::to_string(range->count), a.count);
  }
}

TEST(CardReader, RefusesEverythingElse) {
  const std::vector<std::vector<const char*>> refused = {
      {},
      {"8"},
      {"8", "2", "x"},
      {"8", "2", "2"},
      {"", "1"},
      {"-1", "1"},
      {"+8", "2"},
      {" 8", "2"},
      {"8 ", "2"},
      {"08", "2"},
      {"0x8", "2"},
      {"1e3", "1"},
      {"8", "3"},
      {"131071", "2"},
      {"131072", "1"},
      {"4294967296", "1"},
      {"99999999999999999999", "1"},
      {"8", "2;"},
      {"if=/dev/sda", "2"},
      {"24", "1\n"},
  };
  for (const auto& args : refused) {
    std::string shown;
    for (auto* a : args) shown += std::string("[") + a + "]";
    EXPECT_FALSE(parse(args)) << shown;
  }
}

// The installed program: refusals end with status 2 before anything is read.
TEST(CardReader, ProgramRefusesWithoutReading) {
  const std::string program = Q58_CARD_READER;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{program}, {program, "8"}, {program, "-8", "2"}, {program, "8", "9"},
        {program, "8", "2", "/dev/sda"}}) {
    auto result = runProcess(args);
    EXPECT_EQ(result.exitStatus, EXIT_REFUSED) << args.size();
    EXPECT_EQ(result.output, "");
  }
  auto probe = runProcess({program, "0", "0"});
  EXPECT_EQ(probe.exitStatus, EXIT_COPIED);
  EXPECT_EQ(probe.output, "");
}

// The polkit action lets only the installed helper run elevated, with the kept
// administrator authentication.
TEST(CardReader, PolicyNamesTheInstalledHelper) {
  std::string policy = readFile(Q58_CARD_POLICY);
  EXPECT_NE(policy.find(std::string("<action id=\"") + card::CARD_RIGHT + "\">"), std::string::npos);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      policy, match, std::regex("<annotate key=\"org.freedesktop.policykit.exec.path\">([^<]*)</annotate>")));
  EXPECT_EQ(match[1].str(), card::CardAccess::installedReadHelperPath());
  EXPECT_TRUE(match[1].str().ends_with("/q58-card-reader"));
  EXPECT_EQ(std::regex_search(policy, std::regex("<allow_active>auth_admin_keep</allow_active>")), true);
}

}  // namespace
}  // namespace q58::cardreader
