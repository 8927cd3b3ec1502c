#pragma once
#include <cstdint>
#include <optional>

// q58-card-reader: the one program that runs elevated (through pkexec) to read card
// units. It takes a first unit and a unit count as decimal numbers, reads only its fixed
// device and writes the bytes to its standard output; the player writes the chunk file.
namespace q58::cardreader {

inline constexpr std::uint64_t UNIT_SIZE = 16ull * 1024 * 1024;
// Units of the largest SDXC card (2 TiB); no unit past it is ever read.
inline constexpr std::uint32_t MAX_UNITS = 131072;
// The player reads two units (the mark table) or one (a data unit). A count of 0 reads
// nothing: the player runs it to have the user authenticate before the first copy.
inline constexpr std::uint32_t MAX_UNIT_COUNT = 2;

inline constexpr int EXIT_COPIED = 0;
inline constexpr int EXIT_COPY_FAILED = 1;  // device missing or shorter than the range
inline constexpr int EXIT_REFUSED = 2;      // arguments other than two numbers in range

struct UnitRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// The range of argv[1] and argv[2]: exactly two decimal numbers without sign, space or
// leading zero, first + count <= MAX_UNITS and count <= MAX_UNIT_COUNT; none otherwise.
std::optional<UnitRange> parseArguments(int argc, const char* const* argv);

// Checks the arguments and copies the range from device to the descriptor out.
// Returns the exit status.
int run(int argc, const char* const* argv, const char* device, int out);

}  // namespace q58::cardreader
