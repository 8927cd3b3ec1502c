#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/TelemetryState.h"

namespace q58::telemetry {

// The telemetry pair of a raw recording: element 0 the gyro text, element 1 the sentence.
using TelemetryPair = std::array<std::string, 2>;

// What AskNextGPS asks the extractor for.
enum class GPSRequest : std::int32_t { Next = 1, SeekBack = 2, SeekForward = 3 };

// The process-wide telemetry state and the extractor of the .TS file being played.
// Thread: the connection queue only (commands run one at a time). An exchange blocks the
// caller until the extractor has answered, at most REPLY_TIMEOUT.
class TelemetryService {
 public:
  // A reply that has not arrived by then counts as a stopped extractor.
  static constexpr std::chrono::seconds REPLY_TIMEOUT{5};
  // Longest payload taken; a real record is a few hundred bytes, so a longer length field
  // comes from an extractor that has gone wrong and counts as a stopped one.
  static constexpr std::int64_t MAX_REPLY = 64 * 1024;

  // extractorPath: the resource "ffmpeg". locale, timeZone: ICU ids for the date and time
  // texts; empty means the user's.
  explicit TelemetryService(std::string extractorPath, std::string locale = {}, std::string timeZone = {});
  ~TelemetryService();  // ends and reaps the extractor

  // "/open.html": starts the extractor on the file (ending and reaping the previous one)
  // and returns the first telemetry document; none when starting failed (logged).
  std::optional<std::string> openFile(const std::string& path);
  bool hasExtractor() const;                             // pipeTask set
  std::string GetGPSdata(const std::string& position);  // XML document
  std::string GetGPSdata_SD(const TelemetryPair& pair);  // XML document

  // One exchange with the extractor; sets the state. timestamp: the "%f\n" time of a seek.
  void AskNextGPS(GPSRequest request, const std::string& timestamp);
  // Sets the state from a raw recording's telemetry pair.
  void AskNextGPS_SD(const TelemetryPair& pair);

  TelemetryState& state();
  const TelemetryState& state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q58::telemetry
