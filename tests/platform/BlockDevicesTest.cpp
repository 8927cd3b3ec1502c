// The whole disk of a card volume's partition, on a real partitioned loop device (root
// only: CI runs as root; elsewhere the test is skipped).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/BlockDevices.h"

namespace fs = std::filesystem;
using namespace q58;
using namespace std::chrono_literals;

namespace {

// The command's standard output and exit status (the command is fixed text of this test).
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return {out, -1};
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  int status = ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A 64 MiB image with an MBR holding one FAT partition from sector 2048, as a camera
// card's volume lies before its raw space.
void writePartitionedImage(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::array<unsigned char, 512> mbr{};
  unsigned char* entry = mbr.data() + 446;
  entry[4] = 0x0c;  // FAT32 with LBA
  auto put32 = [](unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
  };
  put32(entry + 8, 2048);
  put32(entry + 12, 65536);
  mbr[510] = 0x55;
  mbr[511] = 0xaa;
  out.write(reinterpret_cast<const char*>(mbr.data()), mbr.size());
  out.seekp(64 * 1024 * 1024 - 1);
  out.put('\0');
}

// Skips the ":" between a device's major and minor number.
std::istream& ignoreColon(std::istream& in) { return in.ignore(1); }

class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& image) {
    auto [device, status] = run("losetup --find --show --partscan '" + image.string() + "'");
    if (status == 0 && device.rfind("/dev/loop", 0) == 0) device_ = device;
  }
  ~LoopDevice() {
    if (!device_.empty()) run("losetup --detach " + device_);
  }
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// A sysfs tree as the kernel lays it out: each block device's folder with its "dev" file,
// partitions inside their disk's folder, and the links by number under dev/block.
TEST(BlockDevices, APartitionNumberLeadsToItsDisksName) {
  fs::path sys = fs::temp_directory_path() / ("q58-sysfs-" + std::to_string(::getpid()));
  fs::remove_all(sys);
  fs::create_directories(sys / "dev" / "block");
  auto add = [&](const std::string& folder, unsigned major, unsigned minor, bool partition) {
    fs::path dir = sys / folder;
    fs::create_directories(dir);
    std::ofstream(dir / "dev") << major << ":" << minor << "\n";
    if (partition) std::ofstream(dir / "partition") << "1\n";
    fs::create_directory_symlink(fs::relative(dir, sys / "dev" / "block"),
                                 sys / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)));
  };
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/";
  add(usb + "sdb", 8, 16, false);
  add(usb + "sdb/sdb1", 8, 17, true);
  add(usb + "sdb/sdb2", 8, 18, true);
  add("devices/pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", 179, 0, false);
  add("devices/pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/mmcblk0p1", 179, 1, true);
  add("devices/virtual/block/loop3", 7, 3, false);
  add("devices/virtual/block/loop3/loop3p1", 259, 4, true);
  const struct {
    unsigned major, minor;
    std::optional<std::string> disk;
  } cases[] = {
      {8, 17, "/dev/sdb"},     {8, 18, "/dev/sdb"},   {8, 16, "/dev/sdb"},     {179, 1, "/dev/mmcblk0"},
      {179, 0, "/dev/mmcblk0"}, {259, 4, "/dev/loop3"}, {8, 32, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::wholeDiskOfNumber(makedev(c.major, c.minor), sys.string()), c.disk) << c.major << ":" << c.minor;
  fs::remove_all(sys);
}

TEST(BlockDevices, APartitionLeadsToItsWholeDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  fs::path image = fs::temp_directory_path() / ("q58-partitioned-" + std::to_string(::getpid()) + ".img");
  writePartitionedImage(image);
  {
    LoopDevice loop(image);
    if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached";
    const std::string name = fs::path(loop.device()).filename().string() + "p1";
    const fs::path numbers = fs::path("/sys/class/block") / name / "dev";
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(numbers) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!fs::exists(numbers)) GTEST_SKIP() << "the kernel made no partition for " << loop.device() << " here";
    // Where no device manager makes the node (a container's /dev), the test makes its own:
    // only the device number counts.
    std::string partition = "/dev/" + name;
    deadline = std::chrono::steady_clock::now() + 2s;
    while (!fs::exists(partition) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    fs::path ownNode = image.string() + "-" + name;
    if (!fs::exists(partition)) {
      unsigned major = 0, minor = 0;
      std::ifstream(numbers) >> major >> ignoreColon >> minor;
      ASSERT_EQ(::mknod(ownNode.c_str(), S_IFBLK | 0600, makedev(major, minor)), 0);
      partition = ownNode.string();
    }

    EXPECT_EQ(platform::wholeDiskOf(partition), loop.device());
    EXPECT_EQ(platform::wholeDiskOf(loop.device()), loop.device()) << "a whole disk stands for itself";
    fs::remove(ownNode);
  }
  EXPECT_EQ(platform::wholeDiskOf(image.string()), std::nullopt) << "a plain file";
  EXPECT_EQ(platform::wholeDiskOf("/dev/null"), std::nullopt) << "a character device";
  EXPECT_EQ(platform::wholeDiskOf("/dev/q58-missing"), std::nullopt);
  EXPECT_EQ(platform::wholeDiskOf(""), std::nullopt);
  fs::remove(image);
}

}  // namespace
