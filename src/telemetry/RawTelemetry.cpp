#include "telemetry/RawTelemetry.h"

#include <cstring>

#include "telemetry/Text.h"

namespace q58::telemetry {
namespace {

std::int16_t bigEndian16(const std::uint8_t* bytes) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]));
}

}  // namespace

void TelemetryPairHolder::reset() {
  std::lock_guard lock(mutex_);
  GPSDataArr = TelemetryPair{};
  GPSDataStr.clear();
}

void TelemetryPairHolder::update(const std::uint8_t* subTable) {
  std::optional<std::string> gyro;
  if (subTable[SUBTABLE_GYRO_COUNT] > 0) {
    // Only the first sample counts. The camera stores Z before Y: the values are shown
    // as first, third, second, in units of 1/200.
    const std::uint8_t* sample = subTable + SUBTABLE_GYRO_BLOCK;
    double v1 = bigEndian16(sample) / 200.0;
    double v2 = bigEndian16(sample + 2) / 200.0;
    double v3 = bigEndian16(sample + 4) / 200.0;
    gyro = text::fixed(v1) + ":" + text::fixed(v3) + ":" + text::fixed(v2) + ":";
  }
  std::optional<std::string> sentence;
  if (subTable[SUBTABLE_POSITION_FLAG] != 0) {
    const std::uint8_t* field = subTable + SUBTABLE_SENTENCE;
    // A field without its zero byte is damaged; the last sentence stays.
    if (const void* zero = std::memchr(field, 0, SUBTABLE_SENTENCE_SIZE)) {
      auto length = static_cast<size_t>(static_cast<const std::uint8_t*>(zero) - field);
      sentence = text::bytesToUtf8(std::string_view(reinterpret_cast<const char*>(field), length));
    }
  }
  if (!gyro && !sentence) return;

  std::lock_guard lock(mutex_);
  if (!GPSDataArr) GPSDataArr = TelemetryPair{};
  if (gyro) {
    (*GPSDataArr)[0] = *gyro;
    GPSDataStr = std::move(*gyro);
  }
  if (sentence) {
    (*GPSDataArr)[1] = *sentence;
    GPSDataStr = std::move(*sentence);
  }
}

std::optional<TelemetryPair> TelemetryPairHolder::GetGPSData_Analy() const {
  std::lock_guard lock(mutex_);
  return GPSDataArr;
}

}  // namespace q58::telemetry
