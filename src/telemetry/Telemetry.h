#pragma once
#include <array>
#include <memory>
#include <optional>
#include <string>

namespace q58::telemetry {

// The telemetry pair of a raw recording: element 0 the gyro text, element 1 the sentence.
using TelemetryPair = std::array<std::string, 2>;

// The process-wide telemetry state and the extractor of the .TS file being played.
// Thread: the connection queue only (commands run one at a time).
class TelemetryService {
 public:
  explicit TelemetryService(std::string extractorPath);
  ~TelemetryService();

  // "/open.html": starts the extractor on the file (ending the previous one) and returns
  // the first telemetry document; none when starting failed (logged).
  std::optional<std::string> openFile(const std::string& path);
  bool hasExtractor() const;                             // pipeTask set
  std::string GetGPSdata(const std::string& position);  // XML document
  std::string GetGPSdata_SD(const TelemetryPair& pair);  // XML document

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q58::telemetry
