/*
 * Converts between seconds since 1970 and text through ICU: DateFormatter writes localized text,
 * parseDate reads text in a given pattern. The constructor builds the ICU formatter once and each
 * format call reuses it through impl_. ICU counts in milliseconds, so both directions scale by
 * 1000.
 */
#include "platform/DateFormat.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace q58::platform {
namespace {

icu::DateFormat::EStyle toIcu(DateStyle style) {
  switch (style) {
    case DateStyle::None: return icu::DateFormat::kNone;
    case DateStyle::Short: return icu::DateFormat::kShort;
    case DateStyle::Medium: return icu::DateFormat::kMedium;
    case DateStyle::Long: return icu::DateFormat::kLong;
    case DateStyle::Full: return icu::DateFormat::kFull;
  }
  return icu::DateFormat::kNone;
}

}  // namespace

struct DateFormatter::Impl {
  std::unique_ptr<icu::DateFormat> format;
};

DateFormatter::DateFormatter(DateStyle date, DateStyle time, std::string locale, std::string timeZone)
    : impl_(std::make_unique<Impl>()) {
  icu::Locale loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  impl_->format.reset(icu::DateFormat::createDateTimeInstance(toIcu(date), toIcu(time), loc));
  if (impl_->format) {
    icu::TimeZone* zone = timeZone.empty() ? icu::TimeZone::detectHostTimeZone()
                                           : icu::TimeZone::createTimeZone(timeZone.c_str());
    // The formatter takes ownership of zone and deletes it, so it must not be freed here.
    impl_->format->adoptTimeZone(zone);
  }
}

// Defaulted here, where Impl is complete. A moved-from formatter holds a null impl_ and may only
// be assigned to or destroyed.
DateFormatter::~DateFormatter() = default;
DateFormatter::DateFormatter(DateFormatter&&) noexcept = default;
DateFormatter& DateFormatter::operator=(DateFormatter&&) noexcept = default;

std::string DateFormatter::format(double secondsSince1970) const {
  // ICU may give no formatter for the request; the text is then empty.
  if (!impl_->format) return {};
  icu::UnicodeString text;
  impl_->format->format(secondsSince1970 * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<double> parseDate(const std::string& text, const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), icu::Locale("en_US_POSIX"),
                               status);
  if (U_FAILURE(status)) return std::nullopt;
  // A lenient parse would roll month 13 over into the next January.
  format.setLenient(false);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
  icu::ParsePosition position(0);
  UDate when = format.parse(source, position);
  // Parsing may stop early without an error: "2024-05-01x" under "yyyy-MM-dd" ends at index 10 of
  // 11, so the result is none.
  if (position.getErrorIndex() >= 0 || position.getIndex() != source.length()) return std::nullopt;
  return when / 1000.0;
}

}  // namespace q58::platform
