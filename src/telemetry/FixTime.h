#pragma once
// The time of a $GPRMC fix: its date field (ddmmyy, the century always 20) and its time
// field (hhmmss with optional decimals), as seconds since 1970 UTC.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q58::telemetry {

inline constexpr double SECONDS_PER_DAY = 86400.0;

// Field n of a $GPRMC sentence (field 0 is "$GPRMC"); empty when there is none.
std::string_view sentenceField(std::string_view sentence, int n);

// Days since 1970-01-01 of a civil date, and back.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// Seconds into the day of hhmmss[.sss]; none when it is no valid time.
std::optional<double> fixTimeOfDay(std::string_view time);
// Days since 1970 of ddmmyy; none when it is no valid date.
std::optional<std::int64_t> fixDay(std::string_view date);

// GPS receivers that count weeks in ten bits fall back 1,024 weeks every 19.6 years.
inline constexpr double GPS_ROLLOVER_SECONDS = 1024.0 * 7 * SECONDS_PER_DAY;

// Gives the fixes of one recording, in the order they were written, their true times:
// - a date 1,024 weeks behind the recording's own time (the receiver's week rollover)
//   gets those weeks back;
// - a time of day that jumps back across midnight while the date stays gets the next
//   day (as long as the date stays), when that puts it within an hour after the fix
//   before;
// - a fix with no usable date takes the date that puts it within 12 hours of the fix
//   before it.
// Thread: one.
class FixClock {
 public:
  // ownTime: when the recording was made (seconds since 1970 UTC: the mark table's record
  // time or the file's time), close enough to tell 19 years apart; NaN when unknown.
  explicit FixClock(double ownTime = NAN) : ownTime_(ownTime) {}
  // The fix's time in seconds since 1970 UTC; NaN when its time of day is unreadable, or
  // when it has no usable date and no fix came before it.
  double mend(std::string_view date, std::string_view time);

 private:
  double ownTime_;
  double previous_ = NAN;
  std::string previousDate_;  // the date field of the previous dated fix, as written
  std::int64_t dayShift_ = 0; // days added to every fix while that date stays
};

}  // namespace q58::telemetry
