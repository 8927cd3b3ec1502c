#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// q58-card-reader: the one program that runs elevated (through pkexec) to read card
// units. It takes a first unit and a unit count as decimal numbers, and optionally the
// card's device; it reads only the card and writes the bytes to its standard output; the
// player writes the chunk file.
namespace q58::cardreader {

inline constexpr std::uint64_t UNIT_SIZE = 16ull * 1024 * 1024;
// Units of the largest SDXC card (2 TiB); no unit past it is ever read.
inline constexpr std::uint32_t MAX_UNITS = 131072;
// The only reads the player makes: the mark table (units 8 and 9) and a run of data units
// from unit 24 on (one to play, up to MAX_RUN_UNITS to read a whole trip's route with one
// start of the reader). "0 0" reads nothing: the player runs it to have the user
// authenticate before the first copy.
inline constexpr std::uint32_t MARKTABLE_FIRST_UNIT = 8;
inline constexpr std::uint32_t MARKTABLE_UNIT_COUNT = 2;
inline constexpr std::uint32_t FIRST_DATA_UNIT = 24;
inline constexpr std::uint32_t MAX_RUN_UNITS = 256;

// The card's fixed name (a udev rule may give it); any other device must be a removable
// whole disk.
inline constexpr const char* CARD_DEVICE = "/dev/disk1";

inline constexpr int EXIT_COPIED = 0;
inline constexpr int EXIT_COPY_FAILED = 1;  // device missing or shorter than the range
inline constexpr int EXIT_REFUSED = 2;      // arguments other than the reads above, or a device that is no card

struct UnitRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::optional<std::string> device;  // none: CARD_DEVICE
};

// The request of argv: FIRST_UNIT UNIT_COUNT [DEVICE]. The numbers are decimal without
// sign, space or leading zero and form "8 2", "N C" with 24 <= N, 1 <= C <= MAX_RUN_UNITS and
// N + C <= MAX_UNITS, or "0 0"
// (without a device); a device is an absolute path under /dev/. None otherwise.
std::optional<UnitRange> parseArguments(int argc, const char* const* argv);

// Whether the block device number names a disk a card can be in, by its sysfs entry
// under sysRoot (/sys): a whole disk, not a partition, that the kernel marks removable,
// that sits on USB, or that is an SD card in an MMC slot. Never a fixed disk.
bool removableWholeDisk(const std::string& sysRoot, dev_t device);

// Opens the device to read as root: the fixed card name as it is (a block device, or a
// card image standing in for it), any other path only when it leads through root's own
// folders without a link (never /dev/shm or /dev/mqueue) to a block device whose number
// sysRoot calls a removable whole disk. Nothing but an accepted device is ever opened for
// reading, and what is read is the device that was checked. The descriptor, or -1 with
// errno when the device cannot be opened, or -2 when it is refused.
int openCard(const char* device, bool fixedName, const std::string& sysRoot);

// Checks the arguments and the device, and copies the range to the descriptor out.
// defaultDevice stands for CARD_DEVICE when no device is named. Returns the exit status.
int run(int argc, const char* const* argv, const char* defaultDevice, int out, const std::string& sysRoot = "/sys");

}  // namespace q58::cardreader
