#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace q58::card {

// A record time as the camera stamps it: year - 1800, month 1-12, day 1-31, hour of the
// camera's clock (eight hours behind the time shown), minute, second.
using RecordTime = std::array<std::uint8_t, 6>;

// The camera clock's offset, added by every conversion.
inline constexpr int RECORD_HOUR_OFFSET = 8;

// Calendar time of a record time, taken as local standard time (the daylight-saving flag
// is 0) and normalised by mktime: hour 28 is hour 4 of the next day.
std::time_t bytes_to_time(const RecordTime& bytes);

// The record time the camera stamps at a moment given in seconds since 1970 UTC (a fix's
// time): its clock keeps UTC, and the eight hours the conversions add make the Taipei time
// the list shows. bytes_to_time of it and the list text then read as the camera's own
// entries do. Thread: any.
RecordTime recordTimeAt(std::time_t utc);

// Recording file name such as 2014-05-01-16-30-00.sd. Nothing is normalised: the hour may
// reach 31 without the date moving on.
std::string byteRecordTimeToString(const RecordTime& bytes);

// Decimal text of value, left-padded with "0" to at least length characters; never cut.
std::string intToNSString(int value, int length);

// The list time text of a calendar time in local time: "%Y/%m/%d %X" in the POSIX locale,
// with the start mark "+ " in front when marked. Also printed on standard output as
// "List Time: %s \n". Thread: any (POSIX locale object, localtime_r).
std::string listTimeText(std::time_t time, bool marked);

}  // namespace q58::card
