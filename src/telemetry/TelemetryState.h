#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateFormat.h"

namespace q58::telemetry {

// The document the page keeps its display on.
inline constexpr std::string_view NOCHANGE_DOCUMENT =
    R"(<?xml version="1.0" encoding="UTF-8"?><GPS><nochange/></GPS>)";

// The gyro fragment of the document for three value texts. The texts come from a
// recording, so they are escaped; values that hold no markup characters stay as they are.
std::string gyroFragment(std::string_view x, std::string_view y, std::string_view z);

// The process-wide telemetry state: the last record's position in seconds and the display
// texts of the map panel, and the <GPS> document made from them. An empty text is unset.
// Thread: the connection queue only; telemetry commands run one at a time, so no lock.
class TelemetryState {
 public:
  // locale, timeZone: ICU ids for the date and time texts; empty means the user's.
  explicit TelemetryState(std::string locale = {}, std::string timeZone = {});

  // fields: a $GPRMC sentence split at every comma, field 0 being "$GPRMC". The caller has
  // checked that field 2 begins with "A". False when a field is missing or too short, or
  // when the position lies off the globe or the speed is impossible (no fix); the texts set
  // before the failing step stay set. A damaged sentence is common on a card, not an error.
  [[nodiscard]] bool decodeFix(const std::vector<std::string>& fields);
  // The no-fix texts; the gyro fragment is zeroed too when withGyro. The sector stays.
  void clearFix(bool withGyro);
  // A new source opens: whatever an earlier one set becomes the no-fix texts with zero gyro
  // and no sector, so its values never show for the new one. A state no source has set
  // stays unset.
  void forgetSource();
  // The full document once a source has set the gyro fragment and the position, else
  // NOCHANGE_DOCUMENT.
  std::string GPS2XML() const;

  float currentTimestamp = 0;  // seconds; 0 = extractor started, no record taken yet
  std::string currentGyro;
  std::string currentSpeed;       // km/h
  std::string currentPosDisplay;  // two lines, joined by an escaped line break
  // Named after the page's <longitude> and <latitude> elements, which carry them crossed.
  std::string currentPosLON;  // the sentence's latitude, signed degrees
  std::string currentPosLAT;  // the sentence's longitude, signed degrees
  std::string currentTime;
  std::string currentDate;
  std::string currentDirection;  // course over ground, whole degrees
  std::string currentDirectionStr;
  std::string currentAngle;

 private:
  platform::DateFormatter dateFormat_;
  platform::DateFormatter timeFormat_;
};

}  // namespace q58::telemetry
