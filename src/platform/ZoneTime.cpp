/*
 * Finds the offset and name of a time zone setting at a given moment, and prints UTC seconds as
 * local date and time. zoneAt asks ICU for the zone rules, while the printing functions take a
 * plain offset in minutes and do their own calendar arithmetic. An offset from zoneAt holds for
 * the moment it was asked for, since daylight saving can change it.
 */
#include "platform/ZoneTime.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace q58::platform {
namespace {

struct Civil {
  int year, month, day, hour, minute, second;
};

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
Civil civilOf(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0, rest -1,
  // which becomes day -1, rest 86399, or 23:59:59 on 1969-12-31.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Moves day zero to 0000-03-01, so that a leap day falls at the end of a counted year. Eras are
  // 400 years of 146097 days. Day 0 of 1970 becomes 719468: era 4, doe 135080, yoe 369, doy 306,
  // mp 10, which gives 1 January.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the counted year that began the March before, hence the added
  // 1: 369 + 1600 + 1 = 1970.
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
}

Civil civilInZone(double utc, int offsetMinutes) {
  // floor, not a cast, keeps -0.5 in the second before the epoch.
  return civilOf(static_cast<std::int64_t>(std::floor(utc)) + std::int64_t{offsetMinutes} * 60);
}

}  // namespace

std::string offsetName(int offsetMinutes) {
  if (offsetMinutes == 0) return "UTC";
  const int magnitude = std::abs(offsetMinutes);
  char text[16];
  // The sign is printed apart from the magnitude, or -30 would lose it in the hour: it gives
  // "UTC-00:30".
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

bool isKnownZone(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '_' || c == '-' || c == '+';
    if (!plain) return false;
  }
  // A custom "GMT+2" is no listed zone: the canonical-id lookup tells the listed ones.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString canonical;
  UBool system = false;
  icu::TimeZone::getCanonicalID(icu::UnicodeString::fromUTF8(name), canonical, system, status);
  return U_SUCCESS(status) && system;
}

ZoneAt zoneAt(const TimeZoneSetting& setting, double utc, const std::string& localZone) {
  std::string named = localZone;
  switch (setting.mode) {
    case TimeZoneMode::Utc: return {0, "UTC"};
    case TimeZoneMode::Fixed: return {setting.offsetMinutes, offsetName(setting.offsetMinutes)};
    case TimeZoneMode::Named:
      // Checked when the setting was taken; should the database have lost it since, UTC
      // is said as such rather than shown as the zone.
      if (!isKnownZone(setting.name)) return {0, "UTC"};
      named = setting.name;
      break;
    case TimeZoneMode::Local: break;
  }
  std::unique_ptr<icu::TimeZone> zone(named.empty()
                                          ? icu::TimeZone::createDefault()
                                          : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(named)));
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  // ICU takes milliseconds; false says the time is UTC, not local. raw is the standard offset and
  // dst the daylight saving part: Paris in summer has 3600000 each, so 120 minutes.
  zone->getOffset(std::floor(utc) * 1000.0, false, raw, dst, status);
  if (U_FAILURE(status)) return {0, "UTC"};
  const int offset = (raw + dst) / 60000;
  icu::UnicodeString id;
  zone->getID(id);
  std::string name;
  id.toUTF8String(name);
  // ICU's stand-ins for an unknown zone say nothing a reader can use; the offset does.
  if (name.empty() || name == "Etc/Unknown" || name == "GMT" || name == "UTC" || name == "Etc/UTC")
    name = offsetName(offset);
  return {offset, name};
}

std::string wallClock(double utc, int offsetMinutes) {
  const Civil c = civilInZone(utc, offsetMinutes);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return text;
}

// Uses no colons or spaces: utc 0 at offset 60 gives "19700101-010000+0100".
std::string fileStampInZone(double utc, int offsetMinutes) {
  const Civil c = civilInZone(utc, offsetMinutes);
  const int magnitude = std::abs(offsetMinutes);
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d%c%02d%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace q58::platform
