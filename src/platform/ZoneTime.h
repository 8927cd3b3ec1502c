#pragma once
#include <string>

#include "platform/Settings.h"

namespace q58::platform {

// A time zone as it stands at one instant: its offset from UTC and the name to show.
struct ZoneAt {
  int offsetMinutes = 0;  // east of UTC, daylight saving included
  std::string name;       // "UTC", "UTC+05:30", or the desktop zone's id ("Europe/Paris")
};

// The chosen zone at utc (seconds since 1970). Local asks ICU for the zone localZone
// names, or the desktop's (TZ) when empty, and Named for the zone the setting names, so a
// change of daylight saving inside a recording shows.
ZoneAt zoneAt(const TimeZoneSetting& setting, double utc, const std::string& localZone = {});

// Whether name is a zone of the time zone database ("Europe/Paris", "America/New_York").
// Offsets and abbreviations that ICU would also take ("GMT+2", "CET") count only when the
// database lists them as zones of their own.
bool isKnownZone(const std::string& name);

// "UTC", "UTC+02:00", "UTC-05:30".
std::string offsetName(int offsetMinutes);

// utc as the zone's wall clock, to the second (fractions dropped): "2014-05-01 18:30:00".
std::string wallClock(double utc, int offsetMinutes);

// utc as the zone's wall clock for file names, with the offset: "20140501-183000+0200".
std::string fileStampInZone(double utc, int offsetMinutes);

}  // namespace q58::platform
