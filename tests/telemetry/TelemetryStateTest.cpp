/*
 * Checks how a satellite position sentence becomes display texts and then one XML document. A
 * sentence is split at its commas, decodeFix validates the fields and fills the state's string
 * members, and GPS2XML joins those strings with the timestamp and the gyro fragment. clearFix is
 * the other way to fill the state, with placeholders for a missing fix. The gyro text is set apart
 * from the fix and must be there before a full document comes out. Loops over cases build a new
 * state for each row, so no value carries over from one row to the next.
 */
#include <gtest/gtest.h>

#include "telemetry/Telemetry.h"
#include "telemetry/TelemetryState.h"
#include "telemetry/Text.h"

using namespace q58::telemetry;

namespace {

// Fixed locale and zone, whatever the machine has.
TelemetryState berlinState() { return TelemetryState("en_US", "Europe/Berlin"); }

std::vector<std::string> fieldsOf(const std::string& sentence) { return text::split(sentence, ','); }

// Recent ICU versions put a narrow no-break space before AM/PM.
std::string plainSpaces(std::string s) {
  // The character takes three bytes in UTF-8, hence the 3. Each replacement removes one
  // occurrence, so searching again from the start comes to an end.
  for (size_t at; (at = s.find("\u202f")) != std::string::npos;) s.replace(at, 3, " ");
  return s;
}

// Field 1 is the time, 3 to 6 the position with its hemispheres, 7 the speed in knots, 8 the
// course and 9 the date as day, month, year. The two fields after the date are not needed: lists
// that stop at the date decode as well.
const std::string EXAMPLE = "$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,010514,003.1,W";

}  // namespace

TEST(TelemetryState, DecodesTheExampleSentenceValueByValue) {
  TelemetryState state = berlinState();
  EXPECT_TRUE(state.decodeFix(fieldsOf(EXAMPLE)));
  EXPECT_EQ(state.currentPosDisplay, "48° 07′ 03.80″ N&lt;br/&gt;011° 31′ 00.00″ E");
  // The first coordinate, 4807.0380 N, lands in currentPosLON and the second in currentPosLAT; the
  // document's longitude and latitude elements follow the same assignment. Degrees and minutes
  // become decimal degrees: 48 + 7.038 / 60 = 48.1173. The text ends in 298 through rounding, so a
  // change of number type or of the order of arithmetic can break this comparison.
  EXPECT_EQ(state.currentPosLON, "48.117298");
  EXPECT_EQ(state.currentPosLAT, "11.516666");
  // 22.4 knots * 1.852 = 41.48 km/h, rounded to 41.
  EXPECT_EQ(state.currentSpeed, "41");
  EXPECT_EQ(state.currentDirection, "84");
  EXPECT_EQ(state.currentAngle, "84");
  EXPECT_EQ(state.currentDirectionStr, "E");
  EXPECT_EQ(state.currentDate, "May 1, 2014");
  // 16:30 UTC is 18:30 in Berlin, where summer time is two hours ahead on this date.
  EXPECT_EQ(plainSpaces(state.currentTime), "6:30:00 PM Central European Summer Time");
}

TEST(TelemetryState, TheDocumentCarriesTheValuesInOrder) {
  TelemetryState state("en_US", "UTC");
  // 12.5 is exact in binary, so its six printed decimals are predictable.
  state.currentTimestamp = 12.5f;
  // Without a gyro fragment GPS2XML would return the no-change document, however good the fix is.
  state.currentGyro = gyroFragment("1.250000", "-0.500000", "0.035000");
  EXPECT_TRUE(state.decodeFix(fieldsOf(EXAMPLE)));
  EXPECT_EQ(plainSpaces(state.GPS2XML()),
            R"(<?xml version="1.0" encoding="UTF-8"?><GPS><dts>12.500000</dts>)"
            "<gyroX>1.250000</gyroX><gyroY>-0.500000</gyroY><gyroZ>0.035000</gyroZ>"
            "<speed>41</speed><pos>48° 07′ 03.80″ N&lt;br/&gt;011° 31′ 00.00″ E</pos>"
            "<longitude>48.117298</longitude><latitude>11.516666</latitude>"
            "<time>4:30:00 PM Coordinated Universal Time</time><date>May 1, 2014</date>"
            "<direction>rotate(84deg)</direction><direction_str>E</direction_str><angle>84</angle></GPS>");
}

TEST(TelemetryState, ZoneAndLocaleChangeOnlyTheDateAndTimeTexts) {
  TelemetryState state("fr_FR", "America/New_York");
  EXPECT_TRUE(state.decodeFix(fieldsOf("$GPRMC,023000,A,4807.0380,N,01131.0000,E,022.4,084.4,010514,,")));
  EXPECT_EQ(state.currentDate, "30 avr. 2014");  // 02:30 UTC is still the evening before there
  // Only the clock digits are compared; the zone name that follows them is left out.
  EXPECT_EQ(state.currentTime.substr(0, 8), "22:30:00");
  EXPECT_EQ(state.currentPosLON, "48.117298");  // numbers stay in the C form
}

TEST(TelemetryState, SouthAndWestAreNegative) {
  struct Case {
    const char* lat;
    const char* ns;
    const char* lon;
    const char* ew;
    const char* LON;
    const char* LAT;
  };
  // The hemisphere letter sets the sign after the conversion: 33 + 52 / 60 = 33.8667, negative for
  // S. The row at zero makes sure that no minus sign appears there.
  const Case cases[] = {
      {"3352.0000", "S", "15112.6000", "E", "-33.866665", "151.210007"},
      {"4042.7700", "N", "07400.3600", "W", "40.712833", "-74.005997"},
      {"2254.0000", "S", "04310.0000", "W", "-22.900000", "-43.166668"},
      {"0000.0000", "N", "00000.0000", "E", "0.000000", "0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lat);
    TelemetryState state = berlinState();
    EXPECT_TRUE(state.decodeFix({"$GPRMC", "120000", "A", c.lat, c.ns, c.lon, c.ew, "0", "0", "010514"}));
    EXPECT_EQ(state.currentPosLON, c.LON);
    EXPECT_EQ(state.currentPosLAT, c.LAT);
  }
}

TEST(TelemetryState, CourseSectorsChangeAtTheirBoundaries) {
  struct Case {
    const char* course;
    const char* sector;
    const char* whole;
  };
  // A sector includes its lower bound, and the choice uses the course before rounding: 22.9 is
  // still N although it is shown as 23. The sectors are not equally wide: E spans 44 degrees, from
  // 68 to 112, and N spans 46, from 337 round to 23. Rounding does not wrap, so 359.9 is shown as
  // 360. A course without a leading number counts as 0 and does not fail the fix.
  const Case cases[] = {
      {"0", "N", "0"},       {"22.9", "N", "23"},   {"23", "NE", "23"},    {"67.9", "NE", "68"},
      {"68", "E", "68"},     {"111.9", "E", "112"}, {"112", "SE", "112"},  {"156.9", "SE", "157"},
      {"157", "S", "157"},   {"201.9", "S", "202"}, {"202", "SW", "202"},  {"246.9", "SW", "247"},
      {"247", "W", "247"},   {"291.9", "W", "292"}, {"292", "NW", "292"},  {"336.9", "NW", "337"},
      {"337", "N", "337"},   {"359.9", "N", "360"}, {"", "N", "0"},        {"x12", "N", "0"},
      {" 45", "NE", "45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.course);
    TelemetryState state = berlinState();
    EXPECT_TRUE(state.decodeFix({"$GPRMC", "120000", "A", "4807.0380", "N", "01131.0000", "E", "0", c.course, "010514"}));
    EXPECT_EQ(state.currentDirectionStr, c.sector);
    EXPECT_EQ(state.currentDirection, c.whole);
    EXPECT_EQ(state.currentAngle, c.whole);
  }
}

TEST(TelemetryState, SpeedIsKnotsInWholeKilometresPerHour) {
  // One knot is 1.852 km/h, which rounds up to 2, so cutting off the decimals would fail here; 54
  // knots give 100.008. Text that holds no number reads as 0 and the fix still succeeds.
  const std::pair<const char*, const char*> cases[] = {{"0", "0"}, {"1", "2"}, {"54.0", "100"}, {"", "0"}, {"abc", "0"}};
  for (auto [knots, kmh] : cases) {
    SCOPED_TRACE(knots);
    TelemetryState state = berlinState();
    EXPECT_TRUE(state.decodeFix({"$GPRMC", "120000", "A", "4807.0380", "N", "01131.0000", "E", knots, "0", "010514"}));
    EXPECT_EQ(state.currentSpeed, kmh);
  }
}

TEST(TelemetryState, TheCenturyIsAlwaysTwenty) {
  TelemetryState state("en_US", "UTC");
  // The year digits 94 become 2094, not 1994. The time field may carry decimals after its six
  // digits.
  EXPECT_TRUE(state.decodeFix({"$GPRMC", "235959.00", "A", "4807.0380", "N", "01131.0000", "E", "0", "0", "311294"}));
  EXPECT_EQ(state.currentDate, "Dec 31, 2094");
  EXPECT_EQ(plainSpaces(state.currentTime), "11:59:59 PM Coordinated Universal Time");
}

TEST(TelemetryState, NoValidDateTimeGivesTheNoFixDateAndTime) {
  const std::pair<const char*, const char*> cases[] = {
      {"120000", "011314"},  // month 13
      {"120000", "320514"},  // day 32
      {"250000", "010514"},  // hour 25
      {"12a000", "010514"},  // not a number
      {"120000", "290215"},  // no 29 February in 2015
  };
  for (auto [time, date] : cases) {
    SCOPED_TRACE(std::string(time) + " " + date);
    TelemetryState state = berlinState();
    // The old texts prove that the placeholders are really written; a decoder that merely skipped
    // a bad date would leave them standing.
    state.currentDate = "old";
    state.currentTime = "old";
    EXPECT_TRUE(state.decodeFix({"$GPRMC", time, "A", "4807.0380", "N", "01131.0000", "E", "10", "90", date}));
    EXPECT_EQ(state.currentDate, "--/--/----");
    EXPECT_EQ(state.currentTime, "--:--:--");
    EXPECT_EQ(state.currentPosLON, "48.117298");  // the rest of the fix is kept
  }
}

TEST(TelemetryState, MissingOrShortFieldsFail) {
  // Length is judged differently from value: a date of four digits rejects the whole sentence,
  // while six digits naming an impossible day only blank the date and time.
  const std::vector<std::string> cases[] = {
      fieldsOf("$GPRMC,163000,A,4807.038,N,01131.0000,E,022.4,084.4,010514"),    // three minute decimals
      fieldsOf("$GPRMC,163000,A,4807.0380,N,1131.0000,E,022.4,084.4,010514"),    // two degree digits
      fieldsOf("$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4"),          // no date
      fieldsOf("$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,0105"),     // short date
      fieldsOf("$GPRMC,1630,A,4807.0380,N,01131.0000,E,022.4,084.4,010514"),     // short time
      fieldsOf("$GPRMC,163000,A,4807.0380"),
  };
  for (const auto& fields : cases) {
    // Several rows have ten fields, so this number alone does not always tell which one failed.
    SCOPED_TRACE(fields.size());
    TelemetryState state = berlinState();
    EXPECT_FALSE(state.decodeFix(fields));
  }
}

// A damaged sentence can hold any digits: a position off the globe, minutes of 60 or more,
// or an impossible speed is no fix; the limits themselves are a fix.
TEST(TelemetryState, FixesOutsideTheValidRangesFail) {
  struct Case {
    const char* lat;
    const char* lon;
    const char* knots;
    bool fix;
  };
  // The speed limit lies between 999.9 and 1000 knots. Position limits apply to degrees and
  // minutes together: 9000.0000 is exactly 90 and passes, 9000.0100 is about 90.0002 and does not.
  const Case cases[] = {
      {"9000.0000", "18000.0000", "999.9", true},   // the limits
      {"8959.9999", "17959.9999", "0", true},
      {"9000.0100", "01131.0000", "1", false},     // past a pole
      {"9959.0000", "01131.0000", "1", false},     // -100.67 with S in the field's own digits
      {"4807.0380", "18000.0100", "1", false},     // past the date line
      {"4807.0380", "99940.2000", "1", false},     // -1000.67 with W
      {"4860.0000", "01131.0000", "1", false},     // sixty minutes
      {"4807.0380", "01199.0000", "1", false},
      {"-107.0380", "01131.0000", "1", false},     // a sign inside the digits
      {"4807.0380", "-0131.0000", "1", false},
      {"48-7.0380", "01131.0000", "1", false},
      {"4807.0380", "01131.0000", "1.0e20", false},  // 1.85e20 km/h
      {"4807.0380", "01131.0000", "1000", false},
      {"4807.0380", "01131.0000", "-3", false},
      {"4807.0380", "01131.0000", "1e999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lat) + " " + c.lon + " " + c.knots);
    // Both hemisphere pairs run for every row, so the limits are held on the negative side too.
    for (const char* hemispheres : {"NE", "SW"}) {
      TelemetryState state = berlinState();
      std::vector<std::string> fields{"$GPRMC", "120000", "A", c.lat, std::string(1, hemispheres[0]), c.lon,
                                      std::string(1, hemispheres[1]), c.knots, "90", "010514"};
      if (c.fix) {
        EXPECT_TRUE(state.decodeFix(fields));
      } else {
        EXPECT_FALSE(state.decodeFix(fields));
        // Rows with a bad speed have a good position and the reverse, yet both members stay empty.
        // The range checks therefore have to be finished before either member is assigned.
        EXPECT_EQ(state.currentPosLON, "");  // nothing of the fix was taken
        EXPECT_EQ(state.currentSpeed, "");
      }
    }
  }
}

// Both sources: an impossible fix shows the no-fix values, never the numbers.
TEST(TelemetryState, SourcesShowAnImpossibleFixAsNoFix) {
  // The test hands the texts over directly, so no working ffmpeg is needed.
  TelemetryService service("/nonexistent/ffmpeg", "en_US", "UTC");
  std::string xml = service.GetGPSdata_SD({"1:2:3:", "$GPRMC,163000,A,9959.0000,S,01131.0000,E,022.4,084.4,010514"});
  EXPECT_NE(xml.find("<speed>---</speed>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<longitude>0.000</longitude><latitude>000.00</latitude>"), std::string::npos) << xml;
  // The gyro values come from the first string, so rejecting the sentence in the second does not
  // discard them.
  EXPECT_NE(xml.find("<gyroX>1</gyroX>"), std::string::npos);
}

TEST(TelemetryState, NothingIsSentBeforeAnySourceHasSetTheState) {
  TelemetryState state = berlinState();
  EXPECT_EQ(state.GPS2XML(), R"(<?xml version="1.0" encoding="UTF-8"?><GPS><nochange/></GPS>)");
  state.clearFix(false);  // a position but no gyro yet
  EXPECT_EQ(state.GPS2XML(), NOCHANGE_DOCUMENT);
}

TEST(TelemetryState, TheNoFixDocumentKeepsTheTimestampAndTheLastSector) {
  TelemetryState state = berlinState();
  state.currentTimestamp = 3.25f;
  state.currentGyro = gyroFragment("1", "2", "3");
  EXPECT_TRUE(state.decodeFix(fieldsOf(EXAMPLE)));
  // With true the gyro values are reset to zero as well; with false, as further down, they are
  // kept. The sector text is untouched in both cases, which is why E from the earlier fix remains
  // beside a rotation of 0.
  state.clearFix(true);
  EXPECT_EQ(state.GPS2XML(),
            R"(<?xml version="1.0" encoding="UTF-8"?><GPS><dts>3.250000</dts>)"
            "<gyroX>0</gyroX><gyroY>0</gyroY><gyroZ>0</gyroZ>"
            "<speed>---</speed><pos>--° --′ --.--″ -&lt;br/&gt;---° --′ --.--″ -</pos>"
            "<longitude>0.000</longitude><latitude>000.00</latitude>"
            "<time>--:--:--</time><date>--/--/----</date>"
            "<direction>rotate(0deg)</direction><direction_str>E</direction_str><angle>000</angle></GPS>");

  TelemetryState fresh = berlinState();
  fresh.currentGyro = gyroFragment("1", "2", "3");
  fresh.clearFix(false);
  EXPECT_NE(fresh.GPS2XML().find("<gyroX>1</gyroX>"), std::string::npos);
  EXPECT_NE(fresh.GPS2XML().find("<direction_str></direction_str>"), std::string::npos);  // never set
}

TEST(TelemetryState, RecordingTextIsEscapedInTheDocument) {
  TelemetryState state = berlinState();
  state.currentGyro = gyroFragment("<b>1</b>", "a&b", "2>1");
  // A "<" among the minute digits does not fail the fix, unlike a sign there, so such characters
  // do reach the display text and must be escaped.
  EXPECT_TRUE(state.decodeFix({"$GPRMC", "163000", "A", "48<7.0380", "N<script>", "01131.0000", "E&", "1", "1", "010514"}));
  std::string xml = state.GPS2XML();
  // Escaping happens when the members are filled, not in GPS2XML. The fragment already contains
  // real gyro tags, and escaping it again while building the document would turn those into text.
  EXPECT_EQ(state.currentGyro, "<gyroX>&lt;b&gt;1&lt;/b&gt;</gyroX><gyroY>a&amp;b</gyroY><gyroZ>2&gt;1</gyroZ>");
  EXPECT_EQ(state.currentPosDisplay, "48° &lt;7′ 03.80″ N&lt;script&gt;&lt;br/&gt;011° 31′ 00.00″ E&amp;");
  EXPECT_EQ(xml.find("<script"), std::string::npos);
  EXPECT_EQ(xml.find("<b>"), std::string::npos);
}

TEST(TelemetryText, LeadingNumbers) {
  EXPECT_EQ(text::leadingInteger("  900000:1.0 :"), 900000);
  EXPECT_EQ(text::leadingInteger("-12x"), -12);
  EXPECT_EQ(text::leadingInteger("x12"), 0);
  // Overflow stops at the largest value instead of wrapping round.
  EXPECT_EQ(text::leadingInteger("99999999999999999999999"), INT64_MAX);
  EXPECT_FLOAT_EQ(text::leadingFloat(" +12.5abc"), 12.5f);
  EXPECT_FLOAT_EQ(text::leadingFloat("1e3"), 1000.0f);
  // An exponent mark without digits is ignored and the number in front of it is kept.
  EXPECT_FLOAT_EQ(text::leadingFloat("1e"), 1.0f);
  EXPECT_FLOAT_EQ(text::leadingFloat(".5"), 0.5f);
  EXPECT_FLOAT_EQ(text::leadingFloat("-."), 0.0f);
  EXPECT_FLOAT_EQ(text::leadingFloat("nan"), 0.0f);
  // An overflowing number stays finite, so a range check can compare and reject it, as with the
  // speed 1e999 above; a vanishing one becomes zero.
  EXPECT_EQ(text::leadingDouble("1e999"), std::numeric_limits<double>::max());
  EXPECT_EQ(text::leadingDouble("1e-999"), 0.0);
}
