#include "telemetry/Telemetry.h"

namespace q58::telemetry {

struct TelemetryService::Impl {
  std::string extractorPath;
};

TelemetryService::TelemetryService(std::string extractorPath) : impl_(std::make_unique<Impl>()) {
  impl_->extractorPath = std::move(extractorPath);
}
TelemetryService::~TelemetryService() = default;

std::optional<std::string> TelemetryService::openFile(const std::string&) { return std::nullopt; }
bool TelemetryService::hasExtractor() const { return false; }
std::string TelemetryService::GetGPSdata(const std::string&) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><GPS><nochange/></GPS>)";
}
std::string TelemetryService::GetGPSdata_SD(const TelemetryPair&) { return GetGPSdata("0.0"); }

}  // namespace q58::telemetry

#include "telemetry/RawTelemetry.h"

namespace q58::telemetry {

void TelemetryPairHolder::reset() {
  std::lock_guard lock(mutex_);
  GPSDataArr = TelemetryPair{};
  GPSDataStr.clear();
}

void TelemetryPairHolder::update(const std::uint8_t*) {}

std::optional<TelemetryPair> TelemetryPairHolder::GetGPSData_Analy() const {
  std::lock_guard lock(mutex_);
  return GPSDataArr;
}

}  // namespace q58::telemetry
