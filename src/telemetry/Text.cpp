/*
 * Turns loosely formed text into numbers and pieces, and numbers back into text, with no state and
 * no dependence on the process locale. The number readers share one path: skip blanks, take the
 * leading numeric part, convert it, and give 0 when there is none, so a caller cannot tell "0"
 * from no number. The UTF-8 functions find characters by their first bytes alone and do not
 * validate the text. Cut pieces are views into the caller's text and live only as long as it does.
 */
#include "telemetry/Text.h"

#include <charconv>
#include <limits>

namespace q58::telemetry::text {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A UTF-8 continuation byte, 10xxxxxx: every other byte begins a character.
bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view skipBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  return text.substr(i);
}

// The longest prefix that reads as a decimal number: [+-]digits[.digits][(e|E)[+-]digits].
std::string_view numericPrefix(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  // Digits on either side of the point count, so ".5" and "5." are numbers, while "-" and "." are
  // not.
  if (digits == 0) return {};
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // j looks ahead and i moves only once an exponent digit is found, so "12e+" reads as "12".
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  return text.substr(0, i);
}

template <class T>
T leadingReal(std::string_view text) {
  std::string_view number = numericPrefix(skipBlanks(text));
  if (number.empty()) return 0;
  // std::from_chars takes a leading minus but rejects a plus.
  if (number.front() == '+') number.remove_prefix(1);
  T value = 0;
  auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars leaves value untouched when out of range, so the result is chosen here: as a
  // double, "1e-400" gives 0 and "-1e400" the largest negative value.
  if (result.ec == std::errc::result_out_of_range) {
    bool negative = number.front() == '-';
    // Too small to hold reads as 0; too large as the largest value.
    size_t exponent = number.find_first_of("eE");
    bool tiny = exponent != std::string_view::npos && number.find('-', exponent) != std::string_view::npos;
    if (tiny) return 0;
    return negative ? -std::numeric_limits<T>::max() : std::numeric_limits<T>::max();
  }
  return result.ec == std::errc() ? value : 0;
}

}  // namespace

std::int64_t leadingInteger(std::string_view text) {
  text = skipBlanks(text);
  bool negative = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (; i < text.size() && isDigit(text[i]); ++i) {
    int digit = text[i] - '0';
    // Tested before multiplying, as signed overflow is undefined. With value 922337203685477580 a
    // digit 7 still fits and gives exactly max; a digit 8 saturates.
    if (value > (max - digit) / 10) return negative ? std::numeric_limits<std::int64_t>::min() : max;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

double leadingDouble(std::string_view text) { return leadingReal<double>(text); }
float leadingFloat(std::string_view text) { return leadingReal<float>(text); }

std::string fixed(double value, int decimals) {
  char buffer[400];  // room for the largest double with its decimals
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // The largest double takes 309 digits, so about 89 decimals fit; more give an empty text.
  if (result.ec != std::errc()) return {};
  return std::string(buffer, result.ptr);
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    // A separator at the very end leaves start at text.size(), where substr still yields the last,
    // empty piece.
    start = end + 1;
  }
}

std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so text already escaped is escaped again: "&lt;"
    // becomes "&amp;lt;". Quotes stay as they are.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string bytesToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // The top two bits go into the first byte and the low six into the second: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

size_t characterCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += continues(c) ? 0 : 1;
  return count;
}

std::optional<std::string_view> characters(std::string_view text, size_t start, size_t count) {
  size_t begin = 0;
  size_t index = 0;
  // i runs over the characters' first bytes, then the end of the text.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && continues(text[i])) continue;
    if (index == start) begin = i;
    // In "aéb", start 1 and count 1 set begin at byte 1 and return at byte 3, giving both bytes of
    // "é". The extra turn at text.size() lets a piece reach the end of the text.
    if (index == start + count) return text.substr(begin, i - begin);
    ++index;
  }
  return std::nullopt;
}

}  // namespace q58::telemetry::text
