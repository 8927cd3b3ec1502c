#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "telemetry/Telemetry.h"

namespace q58::telemetry {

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
  std::optional<TelemetryPair> GPSDataArr;
  std::string GPSDataStr;
};

}  // namespace q58::telemetry
