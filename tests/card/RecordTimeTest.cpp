#include <gtest/gtest.h>

#include "CardTestSupport.h"
#include "card/RecordTime.h"

namespace q58::card {
namespace {

using test::TimeZone;

struct TimeCase {
  RecordTime bytes;
  const char* fileName;  // not normalised
  const char* listText;  // normalised by mktime
};

// In a zone without daylight saving time the list shows the camera's hour plus 8.
TEST(RecordTime, ListTextIsNormalisedFileNameIsNot) {
  TimeZone tz("UTC0");
  const TimeCase cases[] = {
      {{214, 5, 1, 8, 30, 0}, "2014-05-01-16-30-00.sd", "2014/05/01 16:30:00"},
      {{214, 12, 31, 20, 0, 0}, "2014-12-31-28-00-00.sd", "2015/01/01 04:00:00"},
      {{200, 1, 1, 0, 0, 0}, "2000-01-01-08-00-00.sd", "2000/01/01 08:00:00"},
      {{255, 12, 31, 23, 59, 59}, "2055-12-31-31-59-59.sd", "2056/01/01 07:59:59"},
      {{214, 2, 28, 16, 5, 9}, "2014-02-28-24-05-09.sd", "2014/03/01 00:05:09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    EXPECT_EQ(byteRecordTimeToString(c.bytes), c.fileName);
    testing::internal::CaptureStdout();
    EXPECT_EQ(listTimeText(bytes_to_time(c.bytes), false), c.listText);
    EXPECT_EQ(listTimeText(bytes_to_time(c.bytes), true), std::string("+ ") + c.listText);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("List Time: ") + c.listText + " \nList Time: + " + c.listText + " \n");
  }
}

// The bytes are local time: the calendar time moves with the zone, the text does not.
TEST(RecordTime, CalendarTimeIsLocal) {
  const RecordTime bytes = {214, 5, 1, 8, 30, 0};
  std::tm utc{};
  utc.tm_year = 114;
  utc.tm_mon = 4;
  utc.tm_mday = 1;
  utc.tm_hour = 7;
  utc.tm_min = 30;
  TimeZone tz("JST-9");
  EXPECT_EQ(bytes_to_time(bytes), timegm(&utc));
  testing::internal::CaptureStdout();
  EXPECT_EQ(listTimeText(bytes_to_time(bytes), false), "2014/05/01 16:30:00");
  testing::internal::GetCapturedStdout();
}

// The broken-down time is always taken as standard time, so in summer the list shows the
// hour one later.
TEST(RecordTime, DaylightSavingShowsTheHourOneLater) {
  TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  testing::internal::CaptureStdout();
  EXPECT_EQ(listTimeText(bytes_to_time({214, 5, 1, 8, 30, 0}), false), "2014/05/01 17:30:00");
  EXPECT_EQ(listTimeText(bytes_to_time({214, 1, 15, 8, 30, 0}), false), "2014/01/15 16:30:00");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(byteRecordTimeToString({214, 5, 1, 8, 30, 0}), "2014-05-01-16-30-00.sd");
}

TEST(RecordTime, IntToNSStringPadsButNeverCuts) {
  const struct {
    int value, length;
    const char* text;
  } cases[] = {{7, 2, "07"}, {2014, 2, "2014"}, {0, 4, "0000"}, {31, 2, "31"}, {5, 0, "5"}, {12, 1, "12"}};
  for (const auto& c : cases) EXPECT_EQ(intToNSString(c.value, c.length), c.text) << c.value << "/" << c.length;
}

// Years below 2000 follow the camera's arithmetic, not 1800 + byte.
TEST(RecordTime, FileNameYearArithmetic) {
  EXPECT_EQ(byteRecordTimeToString({150, 1, 2, 3, 4, 5}), "1050-01-02-11-04-05.sd");
  EXPECT_EQ(byteRecordTimeToString({99, 1, 2, 3, 4, 5}), "0099-01-02-11-04-05.sd");
}

}  // namespace
}  // namespace q58::card
