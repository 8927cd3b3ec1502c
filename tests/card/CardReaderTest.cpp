#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <chrono>
#include <regex>
#include <thread>

#include "CardImage.h"
#include "CardReader.h"
#include "CardTestSupport.h"
#include "card/CardAccess.h"

namespace q58::cardreader {
namespace {

using card::test::makeExecutable;
using card::test::readFile;
using card::test::readRange;
using card::test::runProcess;
using card::test::TempDir;
using card::test::writeFile;
namespace fs = std::filesystem;

std::optional<UnitRange> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "q58-card-reader");
  return parseArguments(static_cast<int>(args.size()), args.data());
}

std::string shown(const std::vector<const char*>& args) {
  std::string text;
  for (auto* a : args) text += std::string("[") + a + "]";
  return text;
}

// Exactly the player's two reads and the authorization probe.
TEST(CardReader, AcceptsOnlyTheMarkTableADataUnitAndTheProbe) {
  const struct {
    std::vector<const char*> args;
    std::uint32_t first, count;
    const char* device;
  } accepted[] = {
      {{"8", "2"}, 8, 2, nullptr},
      {{"24", "1"}, 24, 1, nullptr},
      {{"25", "1"}, 25, 1, nullptr},
      {{"131071", "1"}, 131071, 1, nullptr},
      // a run of data units: one reader start for a trip
      {{"24", "2"}, 24, 2, nullptr},
      {{"24", "256"}, 24, 256, nullptr},
      {{"130816", "256"}, 130816, 256, nullptr},
      {{"40", "5", "/dev/sdb"}, 40, 5, "/dev/sdb"},
      {{"0", "0"}, 0, 0, nullptr},
      {{"8", "2", "/dev/sdb"}, 8, 2, "/dev/sdb"},
      {{"24", "1", "/dev/mmcblk0"}, 24, 1, "/dev/mmcblk0"},
  };
  for (const auto& a : accepted) {
    SCOPED_TRACE(shown(a.args));
    auto range = parse(a.args);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, a.first);
    EXPECT_EQ(range->count, a.count);
    EXPECT_EQ(range->device, a.device ? std::optional<std::string>(a.device) : std::nullopt);
  }
}

TEST(CardReader, RefusesEverythingElse) {
  const std::vector<std::vector<const char*>> refused = {
      // not two numbers
      {}, {"8"}, {"", "1"}, {"-1", "1"}, {"+8", "2"}, {" 8", "2"}, {"8 ", "2"}, {"08", "2"}, {"0x8", "2"},
      {"1e3", "1"}, {"8", "2;"}, {"if=/dev/sda", "2"}, {"24", "1\n"}, {"4294967296", "1"},
      {"99999999999999999999", "1"},
      // numbers the player never sends: other ranges of the card's layout, longer reads
      {"0", "1"}, {"7", "2"}, {"9", "2"}, {"8", "1"}, {"9", "1"}, {"23", "1"}, {"0", "2"}, {"8", "3"},
      {"23", "2"}, {"0", "256"}, {"8", "16"}, {"24", "257"}, {"24", "1000"}, {"131071", "2"}, {"130817", "256"},
      {"131072", "1"}, {"131072", "0"}, {"24", "0"}, {"8", "0"}, {"1", "0"},
      // devices that are no path under /dev/, a device with the probe, a fourth argument
      {"8", "2", "x"}, {"8", "2", "2"}, {"24", "1", "sdb"}, {"24", "1", ""}, {"24", "1", "/dev/"},
      {"24", "1", "/etc/shadow"}, {"24", "1", "/dev/../etc/shadow"}, {"0", "0", "/dev/sdb"},
      {"8", "2", "/dev/sdb", "x"},
  };
  for (const auto& args : refused) EXPECT_FALSE(parse(args)) << shown(args);
}

// The reader over a card image standing in for its device: the accepted reads copy
// exactly their units, the refused ones end with status 2 and copy nothing.
TEST(CardReader, ProgramCopiesOnlyTheAcceptedReadsOfTheCard) {
  TempDir dir;
  const std::string image = dir / "card.img";
  fixtures::CardImage card;
  card.slots.resize(3);  // data units 24 to 26
  ASSERT_TRUE(fixtures::writeCardImage(image, card));
  for (std::uint32_t unit : {0u, 7u, 8u, 9u, 23u, 24u, 25u, 26u}) card::test::writeByte(image, unit * UNIT_SIZE, 0xa0 + unit);
  ::setenv("Q58_TEST_CARD_DEVICE", image.c_str(), 1);

  const std::string program = Q58_IMAGE_CARD_READER;
  const struct {
    std::vector<std::string> args;
    int status;
    std::uint32_t first, count;
  } cases[] = {
      {{"8", "2"}, EXIT_COPIED, 8, 2},   {{"24", "1"}, EXIT_COPIED, 24, 1}, {{"25", "1"}, EXIT_COPIED, 25, 1},
      {{"0", "0"}, EXIT_COPIED, 0, 0},   {{"0", "1"}, EXIT_REFUSED, 0, 0},  {{"23", "1"}, EXIT_REFUSED, 0, 0},
      {{"7", "2"}, EXIT_REFUSED, 0, 0},  {{"9", "1"}, EXIT_REFUSED, 0, 0},  {{"24", "3"}, EXIT_COPIED, 24, 3},
      {{"25", "2"}, EXIT_COPIED, 25, 2}, {{"23", "2"}, EXIT_REFUSED, 0, 0}, {{"24", "257"}, EXIT_REFUSED, 0, 0},
      {{"8", "3"}, EXIT_REFUSED, 0, 0},  {{"8", "2", "/dev/null"}, EXIT_REFUSED, 0, 0},
      {{"24", "1", image}, EXIT_REFUSED, 0, 0},  // a plain file is no device
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string text;
    for (const auto& a : c.args) text += "[" + a + "]";
    SCOPED_TRACE(text);
    auto result = runProcess(args);
    EXPECT_EQ(result.exitStatus, c.status);
    ASSERT_EQ(result.output.size(), c.count * UNIT_SIZE);
    if (c.count > 0) {
      EXPECT_TRUE(result.output == readRange(image, c.first * UNIT_SIZE, c.count * UNIT_SIZE));
    }
  }
  ::unsetenv("Q58_TEST_CARD_DEVICE");
}

// The installed program: refusals end with status 2 before anything is read.
TEST(CardReader, ProgramRefusesWithoutReading) {
  const std::string program = Q58_CARD_READER;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{program}, {program, "8"}, {program, "-8", "2"}, {program, "8", "9"},
        {program, "23", "1"}, {program, "8", "2", "/dev/null"}, {program, "8", "2", "/dev/sda", "x"}}) {
    auto result = runProcess(args);
    EXPECT_EQ(result.exitStatus, EXIT_REFUSED) << args.size();
    EXPECT_EQ(result.output, "");
  }
  auto probe = runProcess({program, "0", "0"});
  EXPECT_EQ(probe.exitStatus, EXIT_COPIED);
  EXPECT_EQ(probe.output, "");
}

// The polkit action lets only the installed helper run elevated; the administrator
// authentication is kept only in the active local session.
TEST(CardReader, PolicyNamesTheInstalledHelper) {
  std::string policy = readFile(Q58_CARD_POLICY);
  EXPECT_NE(policy.find(std::string("<action id=\"") + card::CARD_RIGHT + "\">"), std::string::npos);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      policy, match, std::regex("<annotate key=\"org.freedesktop.policykit.exec.path\">([^<]*)</annotate>")));
  EXPECT_EQ(match[1].str(), card::CardAccess::installedReadHelperPath());
  EXPECT_TRUE(match[1].str().ends_with("/q58-card-reader"));
  EXPECT_TRUE(std::regex_search(policy, std::regex("<allow_active>auth_admin_keep</allow_active>")));
  EXPECT_TRUE(std::regex_search(policy, std::regex("<allow_inactive>auth_admin</allow_inactive>")));
  EXPECT_TRUE(std::regex_search(policy, std::regex("<allow_any>auth_admin</allow_any>")));
}

// A sysfs tree with the kinds of disks a machine has, each under /sys/dev/block by its
// device number as the kernel lays it out.
class FakeSysfs {
 public:
  explicit FakeSysfs(const fs::path& root) : root_(root) { fs::create_directories(root_ / "dev" / "block"); }

  // A block device's folder: its "dev" file and the link to it by number; files as given.
  void add(const std::string& folder, unsigned major, unsigned minor,
           const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path dir = root_ / folder;
    fs::create_directories(dir);
    writeFile((dir / "dev").string(), std::to_string(major) + ":" + std::to_string(minor) + "\n");
    for (const auto& [name, text] : files) {
      fs::create_directories((dir / name).parent_path());
      writeFile((dir / name).string(), text + "\n");
    }
    fs::create_directory_symlink(fs::relative(dir, root_ / "dev" / "block"),
                                 root_ / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)));
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(CardReader, TakesOnlyRemovableWholeDisks) {
  TempDir dir;
  FakeSysfs sys(dir.path());
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/";
  const std::string ata = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/";
  const std::string mmc = "devices/pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa/block/";
  const std::string emmc = "devices/platform/emmc/mmc_host/mmc1/mmc1:0001/block/";
  sys.add(usb + "sdb", 8, 16, {{"removable", "0"}});                     // a USB reader that says fixed
  sys.add(usb + "sdb/sdb1", 8, 17, {{"partition", "1"}, {"removable", "0"}});
  sys.add(ata + "sda", 8, 0, {{"removable", "0"}});                      // the system disk
  sys.add(ata + "sda/sda1", 8, 1, {{"partition", "1"}});
  sys.add(ata + "sdc", 8, 32, {{"removable", "1"}});                     // an internal reader
  sys.add(mmc + "mmcblk0", 179, 0, {{"removable", "0"}, {"device/type", "SD"}});
  sys.add(mmc + "mmcblk0/mmcblk0p1", 179, 1, {{"partition", "1"}, {"device/type", "SD"}});
  sys.add(emmc + "mmcblk1", 179, 8, {{"removable", "0"}, {"device/type", "MMC"}});
  sys.add("devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", 259, 0, {{"removable", "0"}});
  sys.add("devices/virtual/block/loop0", 7, 0, {{"removable", "0"}});
  const struct {
    const char* name;
    unsigned major, minor;
    bool card;
  } cases[] = {
      {"USB reader", 8, 16, true},          {"its partition", 8, 17, false}, {"SATA disk", 8, 0, false},
      {"SATA partition", 8, 1, false},      {"removable SATA", 8, 32, true}, {"SD card", 179, 0, true},
      {"SD card partition", 179, 1, false}, {"eMMC", 179, 8, false},         {"NVMe", 259, 0, false},
      {"loop device", 7, 0, false},         {"unknown number", 8, 48, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(removableWholeDisk(sys.root().string(), makedev(c.major, c.minor)), c.card) << c.name;
}

}  // namespace
}  // namespace q58::cardreader
