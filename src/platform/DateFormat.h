#pragma once
#include <memory>
#include <optional>
#include <string>

namespace q58::platform {

enum class DateStyle { None, Short, Medium, Long, Full };

// Formats instants with the locale's standard date and time styles (ICU).
// An empty locale or time zone means the user's: the environment's locale and TZ.
// Thread: an instance is used from one thread at a time.
class DateFormatter {
 public:
  DateFormatter(DateStyle date, DateStyle time, std::string locale = {}, std::string timeZone = {});
  ~DateFormatter();
  DateFormatter(DateFormatter&&) noexcept;
  DateFormatter& operator=(DateFormatter&&) noexcept;

  // secondsSince1970: seconds since 1970-01-01 00:00:00 UTC, fractions allowed.
  std::string format(double secondsSince1970) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads text in an exact ICU pattern such as "yyyy-MM-dd HH:mm:ss Z"; none when the text
// is no valid date-time in that pattern (a month 13, trailing text).
std::optional<double> parseDate(const std::string& text, const std::string& pattern);

}  // namespace q58::platform
