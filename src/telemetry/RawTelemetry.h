#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "telemetry/Telemetry.h"

namespace q58::telemetry {

// Where a main page's 512-byte sub-table keeps its telemetry.
inline constexpr std::size_t SUBTABLE_GYRO_COUNT = 17;      // samples in the gyro block
inline constexpr std::size_t SUBTABLE_POSITION_FLAG = 18;   // not 0: the sentence field is filled
inline constexpr std::size_t SUBTABLE_GYRO_BLOCK = 44;      // samples of 3 int16, big-endian
inline constexpr std::size_t SUBTABLE_SENTENCE = 344;       // $GPRMC text, zero-terminated
inline constexpr std::size_t SUBTABLE_SENTENCE_SIZE = 160;

// The telemetry pair of the raw-card player (GPSDataArr / GPSDataStr), filled by the
// forward reading from main pages' sub-tables and read by the command server.
// Thread: reset() and update() on the playback thread, GetGPSData_Analy() on the
// connection queue; both strings are replaced and read together under one lock.
class TelemetryPairHolder {
 public:
  void reset();  // both elements empty
  // subTable: the 512 bytes of a main page's sub-table.
  void update(const std::uint8_t* subTable);
  std::optional<TelemetryPair> GetGPSData_Analy() const;

 private:
  mutable std::mutex mutex_;
  std::optional<TelemetryPair> GPSDataArr;  // guarded by mutex_
  std::string GPSDataStr;                   // guarded by mutex_
};

}  // namespace q58::telemetry
