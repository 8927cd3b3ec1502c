#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace q58::card {

inline constexpr std::uint64_t CARD_UNIT_SIZE = 16ull * 1024 * 1024;
inline constexpr const char* CARD_DEVICE = "/dev/disk1";

enum class ReadOutcome { Succeeded, Failed, NotStarted };

// Reads whole card units of the card device into the temporary chunk file.
// When the process can read the device itself the copy runs directly; otherwise the
// root-owned read helper runs through the elevation command (pkexec) and streams the
// units to us over a pipe, and we write the chunk file.
// Thread: the caller's; blocks until the copy has ended.
class CardAccess {
 public:
  struct Config {
    std::string devicePath = CARD_DEVICE;
    std::string chunkPath;  // tmpVideo.sd in the documents folder
    // The elevation command and the read helper it runs; tests substitute both.
    std::vector<std::string> elevationCommand = {"pkexec"};
    std::string readHelperPath;
  };

  explicit CardAccess(Config config);
  virtual ~CardAccess() = default;

  virtual bool authorizeCardAccess();
  virtual ReadOutcome readCardUnits(std::uint32_t firstUnit, std::uint32_t unitCount);

  const Config& config() const { return config_; }

 private:
  Config config_;
};

}  // namespace q58::card
