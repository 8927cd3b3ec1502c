#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace q58::card {

inline constexpr std::uint64_t CARD_UNIT_SIZE = 16ull * 1024 * 1024;
inline constexpr const char* CARD_DEVICE = "/dev/disk1";
inline constexpr const char* CHUNK_FILE_NAME = "tmpVideo.sd";
// The polkit action whose kept authorization lets the read helper run elevated.
inline constexpr const char* CARD_RIGHT = "com.myOrganization.myProduct.myRight1";

// The two callers' ranges: the mark table (units 8 and 9) and one data unit from 24 on.
inline constexpr std::uint32_t MARKTABLE_FIRST_UNIT = 8;
inline constexpr std::uint32_t MARKTABLE_UNIT_COUNT = 2;
inline constexpr std::uint32_t FIRST_DATA_UNIT = 24;

enum class ReadOutcome { Succeeded, Failed, NotStarted };

// While an object of this class lives on a thread, the card copies that thread makes stop
// early, as failed, once keepGoing answers false (checked at every block of a direct read
// and every 50 ms while the elevated helper is waited for): a stopped playback thread
// need not wait for a unit copy or an open password prompt. Scopes nest; any one that
// answers false stops. Thread: made, used and destroyed on one thread.
class CopyStopScope {
 public:
  explicit CopyStopScope(std::function<bool()> keepGoing);
  ~CopyStopScope();
  CopyStopScope(const CopyStopScope&) = delete;
  CopyStopScope& operator=(const CopyStopScope&) = delete;
  // Whether the copies of the current thread are to stop.
  static bool stopped();

 private:
  std::function<bool()> keepGoing_;
  const CopyStopScope* outer_;
};

// Reads whole card units of the card device into the temporary chunk file.
// When the process can read the device itself the copy runs directly and nothing asks.
// Otherwise the root-owned read helper runs through the elevation command (pkexec) and
// streams the units to us over a pipe, and we write the chunk file: no elevated process
// writes a file of the user's, and nothing passes through a shell.
// Each copy replaces the whole chunk file; a copy that never started leaves it untouched.
// Thread: any. The list read's worker, the playback thread and its fetch-ahead worker, the
// trip reader and export workers all use one CardAccess at once: the configuration never
// changes after construction, the card's whole disk has a lock, the kept authorization is
// atomic and one prompt at a time is shown (a second caller waits for its answer), and
// every copy writes a partial file of its own before it is renamed into place, so two
// copies into the same file leave one whole copy. Each call blocks its thread until the
// copy ended, the authentication dialog included; none runs on the connection queue.
class CardAccess {
 public:
  struct Config {
    // The card's fixed name; a udev rule gives it to the card reader.
    std::string devicePath = CARD_DEVICE;
    std::string chunkPath;  // tmpVideo.sd in the documents folder
    // The elevation command and the read helper it runs; tests substitute both. An empty
    // helper path means the installed q58-card-reader.
    std::vector<std::string> elevationCommand = {"/usr/bin/pkexec"};
    std::string readHelperPath;
  };

  explicit CardAccess(Config config);
  virtual ~CardAccess() = default;
  CardAccess(const CardAccess&) = delete;
  CardAccess& operator=(const CardAccess&) = delete;

  // True when the card can be read: at once when the process can read the device itself,
  // otherwise once the user authenticated for the right above (the helper is run elevated
  // with a unit count of 0, which reads nothing; polkit keeps the authorization for its
  // short while, so the copy that follows does not ask again). False when the user
  // dismissed the prompt or polkit refused; the kept authorization is left as it was.
  virtual bool authorizeCardAccess();

  // Copies units firstUnit .. firstUnit + unitCount - 1 into the chunk file. Without an
  // authorization granted in this run it asks for one first (not started when refused).
  // Failed when the device ends before the range or a read or write fails; the chunk file
  // then holds what was copied (the list read lists the slots of a mark table cut short).
  virtual ReadOutcome readCardUnits(std::uint32_t firstUnit, std::uint32_t unitCount);
  // The same copy into a file of the caller's (the trips read units for their routes
  // beside the player's chunk file, the player the next unit of a trip into its second
  // chunk file). A copy that failed leaves no file at into: the part copied is removed,
  // and so is what into held before, so nothing there passes for the units asked for.
  virtual ReadOutcome readCardUnitsInto(std::uint32_t firstUnit, std::uint32_t unitCount, const std::string& into);
  // The first size bytes of one unit (at most a unit), into memory: the look at a unit's
  // first pages, without copying the rest of it. Succeeded only when all of them came.
  virtual ReadOutcome readCardUnitStart(std::uint32_t unit, std::size_t size, std::vector<std::uint8_t>& bytes);

  // The whole disk of the card volume that discovery found (for /dev/sdb1, /dev/sdb); empty
  // when none. Thread: any.
  void setCardWholeDisk(const std::string& disk);
  // The device reads use: the fixed name when it exists, else the card volume's whole disk,
  // else the fixed name. Thread: any.
  std::string cardDevice() const;

  bool hasAuthorization() const { return authorized_; }
  const Config& config() const { return config_; }

  // Where cmake --install puts q58-card-reader; the polkit action names the same path.
  static std::string installedReadHelperPath();

 private:
  // Where the bytes of a copy go: a block at a time, false to stop the copy.
  using Sink = std::function<bool(const unsigned char*, std::size_t)>;
  // Reads limit bytes from the start of the units into sink, directly or through the
  // elevated helper. complete: every byte asked for reached the sink.
  ReadOutcome readUnits(std::uint32_t firstUnit, std::uint32_t unitCount, std::uint64_t limit, const Sink& sink,
                        bool& complete);
  ReadOutcome copyInto(std::uint32_t firstUnit, std::uint32_t unitCount, const std::string& into, bool keepPart);

  const Config config_;
  mutable std::mutex wholeDiskMutex_;
  std::string wholeDisk_;  // guarded by wholeDiskMutex_
  std::mutex promptMutex_;  // one authentication prompt at a time
  std::atomic<bool> authorized_{false};  // the kept authorization of this run
};

}  // namespace q58::card
