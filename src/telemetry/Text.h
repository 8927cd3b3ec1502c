#pragma once
// Text rules the telemetry readers share: numbers read from the leading numeric part of a
// text (0 when there is none), fixed-point printing that ignores the C locale, splitting at
// every separator, escaping for the XML document, and cutting UTF-8 text by characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q58::telemetry::text {

// Leading blanks, an optional sign, digits; saturates instead of overflowing.
std::int64_t leadingInteger(std::string_view text);
// Leading blanks, then a decimal number with optional fraction and exponent.
double leadingDouble(std::string_view text);
float leadingFloat(std::string_view text);

// printf's "%.<decimals>f" in the C locale, whatever the process locale is.
std::string fixed(double value, int decimals = 6);

// Every piece between separators: "a:b:" gives "a", "b", ""; "" gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator);

// "&", "<" and ">" as entities, so outside text cannot add markup to the document.
std::string escapeXml(std::string_view text);

// Bytes read as single-byte characters (ASCII, Latin-1 above it) and written as UTF-8.
std::string bytesToUtf8(std::string_view bytes);

// Characters of UTF-8 text: how many there are, and the count characters from position
// start on (none when the text ends before them). Cutting by characters, never by bytes,
// keeps the pieces UTF-8.
size_t characterCount(std::string_view text);
std::optional<std::string_view> characters(std::string_view text, size_t start, size_t count);

}  // namespace q58::telemetry::text
