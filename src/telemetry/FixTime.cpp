#include "telemetry/FixTime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace q58::telemetry {

std::string_view sentenceField(std::string_view sentence, int n) {
  for (int i = 0; i < n; ++i) {
    const std::size_t comma = sentence.find(',');
    if (comma == std::string_view::npos) return {};
    sentence.remove_prefix(comma + 1);
  }
  return sentence.substr(0, sentence.find(','));
}

namespace {

int digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// A time of day that steps back, on the same date, reads as the next day only when that
// puts it within an hour after the fix before: a clock that crossed midnight, not an older
// recording of the same day.
constexpr double MIDNIGHT_WINDOW_SECONDS = 3600.0;

}  // namespace

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::optional<double> fixTimeOfDay(std::string_view time) {
  if (time.size() < 6 || !allDigits(time.substr(0, 6))) return std::nullopt;
  const int hour = digits(time, 0), minute = digits(time, 2), second = digits(time, 4);
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  double fraction = 0;
  if (time.size() > 6) {
    const std::string_view rest = time.substr(7);
    if (time[6] != '.' || rest.empty() || !allDigits(rest)) return std::nullopt;
    const std::string text = "0." + std::string(rest);
    std::from_chars(text.data(), text.data() + text.size(), fraction);
  }
  return hour * 3600.0 + minute * 60.0 + second + fraction;
}

std::optional<std::int64_t> fixDay(std::string_view date) {
  if (date.size() != 6 || !allDigits(date)) return std::nullopt;
  const int day = digits(date, 0), month = digits(date, 2), year = 2000 + digits(date, 4);
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

double FixClock::mend(std::string_view date, std::string_view time) {
  const std::optional<double> timeOfDay = fixTimeOfDay(time);
  if (!timeOfDay) return NAN;
  const std::optional<std::int64_t> day = fixDay(date);
  if (!day) {
    if (std::isnan(previous_)) return NAN;
    // The day of the previous fix, the one before or after: whichever lies nearest.
    const double previousDay = std::floor(previous_ / SECONDS_PER_DAY) * SECONDS_PER_DAY;
    double best = previousDay + *timeOfDay;
    for (const double shift : {-SECONDS_PER_DAY, SECONDS_PER_DAY}) {
      const double candidate = previousDay + shift + *timeOfDay;
      if (std::fabs(candidate - previous_) < std::fabs(best - previous_)) best = candidate;
    }
    previous_ = best;
    return best;
  }
  double seconds = static_cast<double>(*day) * SECONDS_PER_DAY + *timeOfDay;
  if (std::isfinite(ownTime_)) {
    // The date as written (20yy) or in the century before: a receiver of 2019 fell back
    // to 1999, whose two digits read as 2099. A year either way: the own time is a clock
    // of the camera or of a file system.
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(*day, y, m, d);
    const double centuryBefore = static_cast<double>(daysFromCivil(y - 100, m, d)) * SECONDS_PER_DAY + *timeOfDay;
    for (const double reading : {seconds, centuryBefore}) {
      if (std::fabs(ownTime_ - reading - GPS_ROLLOVER_SECONDS) < 366 * SECONDS_PER_DAY) {
        seconds = reading + GPS_ROLLOVER_SECONDS;
        break;
      }
    }
  }
  const bool sameDate = date == previousDate_;
  if (!sameDate) {
    dayShift_ = 0;
    previousDate_.assign(date);
  }
  seconds += static_cast<double>(dayShift_) * SECONDS_PER_DAY;
  if (sameDate && std::isfinite(previous_) && seconds < previous_ && seconds + SECONDS_PER_DAY >= previous_ &&
      seconds + SECONDS_PER_DAY - previous_ <= MIDNIGHT_WINDOW_SECONDS) {
    // Past midnight, and the date did not move on.
    ++dayShift_;
    seconds += SECONDS_PER_DAY;
  }
  previous_ = seconds;
  return seconds;
}

}  // namespace q58::telemetry
