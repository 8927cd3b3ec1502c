/*
 * Converts six-byte card times (year, month, day, hour, minute, second) to time_t and back, and
 * formats them as text. Decoding adds RECORD_HOUR_OFFSET to the hour and reads the result as local
 * time, while encoding writes plain UTC fields without the offset.
 */
#include "card/RecordTime.h"

#include <locale.h>

#include <algorithm>
#include <cstdio>

namespace q58::card {

std::time_t bytes_to_time(const RecordTime& bytes) {
  std::tm broken{};
  // The year byte counts from 1800 and tm_year from 1900: 224 gives 124, which is 2024.
  broken.tm_year = bytes[0] - 100;
  broken.tm_mon = bytes[1] - 1;
  broken.tm_mday = bytes[2];
  // An hour pushed past 23 is carried into the next day by mktime.
  broken.tm_hour = bytes[3] + RECORD_HOUR_OFFSET;
  broken.tm_min = bytes[4];
  broken.tm_sec = bytes[5];
  broken.tm_isdst = 0;
  return std::mktime(&broken);
}

RecordTime recordTimeAt(std::time_t utc) {
  std::tm broken{};
  gmtime_r(&utc, &broken);
  // Clamped before narrowing, so a year past 2055 stays at 255 instead of wrapping.
  const int yearByte = std::clamp(broken.tm_year + 1900 - 1800, 0, 255);
  return {static_cast<std::uint8_t>(yearByte), static_cast<std::uint8_t>(broken.tm_mon + 1),
          static_cast<std::uint8_t>(broken.tm_mday), static_cast<std::uint8_t>(broken.tm_hour),
          static_cast<std::uint8_t>(broken.tm_min), static_cast<std::uint8_t>(broken.tm_sec)};
}

std::string intToNSString(int value, int length) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < length)
    text.insert(0, static_cast<size_t>(length) - text.size(), '0');
  return text;
}

std::string byteRecordTimeToString(const RecordTime& bytes) {
  // 224 gives 2 * 1000 + 24 = 2024.
  int year = (bytes[0] / 100) * 1000 + bytes[0] % 100;
  return intToNSString(year, 4) + "-" + intToNSString(bytes[1], 2) + "-" +
         intToNSString(bytes[2], 2) + "-" + intToNSString(bytes[3] + RECORD_HOUR_OFFSET, 2) +
         "-" + intToNSString(bytes[4], 2) + "-" + intToNSString(bytes[5], 2) + ".sd";
}

std::string listTimeText(std::time_t time, bool marked) {
  // The program never changes its locale, but the toolkit sets the user's at start-up:
  // format in the POSIX locale explicitly so %X stays HH:MM:SS.
  static const locale_t posix = newlocale(LC_ALL_MASK, "POSIX", locale_t{});
  std::tm broken{};
  localtime_r(&time, &broken);
  char text[30] = {};
  strftime_l(text, sizeof text, marked ? "+ %Y/%m/%d %X" : "%Y/%m/%d %X", &broken, posix);
  std::printf("List Time: %s \n", text);
  return text;
}

}  // namespace q58::card
