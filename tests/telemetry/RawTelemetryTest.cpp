/*
 * Checks the telemetry taken from raw recordings in two stages. TelemetryPairHolder picks the gyro
 * sample and the sentence out of a page's 512-byte sub-table and hands them out as a pair of
 * strings; TelemetryService::GetGPSdata_SD() turns such a pair into the document. The holder gives
 * no pair until reset() has been called, and update() then replaces just the parts a page really
 * carries. No extractor takes part, so the service gets a path that does not exist.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "telemetry/RawTelemetry.h"
#include "telemetry/Telemetry.h"

using namespace q58::telemetry;

namespace {

using SubTable = std::array<std::uint8_t, 512>;

// A main page's sub-table with gyro samples (first sample as stored) and a sentence field.
SubTable subTable(std::uint8_t gyroCount, std::array<std::int16_t, 3> firstSample, std::uint8_t positionFlag,
                  const std::string& sentence) {
  // The table starts zeroed, so a sentence shorter than its field is followed by a zero byte.
  SubTable table{};
  table[SUBTABLE_GYRO_COUNT] = gyroCount;
  table[SUBTABLE_POSITION_FLAG] = positionFlag;
  for (size_t i = 0; i < 3; ++i) {
    auto value = static_cast<std::uint16_t>(firstSample[i]);
    // Samples are stored high byte first: 250 becomes 00 FA and -100 becomes FF 9C.
    table[SUBTABLE_GYRO_BLOCK + 2 * i] = static_cast<std::uint8_t>(value >> 8);
    table[SUBTABLE_GYRO_BLOCK + 2 * i + 1] = static_cast<std::uint8_t>(value);
  }
  // A second sample that must not be used.
  std::memset(table.data() + SUBTABLE_GYRO_BLOCK + 6, 0x7f, 6);
  // Longer sentences are cut to the field; one of 160 characters fills it and leaves no zero byte.
  std::memcpy(table.data() + SUBTABLE_SENTENCE, sentence.data(), std::min<size_t>(sentence.size(), SUBTABLE_SENTENCE_SIZE));
  return table;
}

const std::string SENTENCE = "$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,010514,003.1,W";

}  // namespace

TEST(TelemetryPair, NoneBeforeTheFirstForwardReadingThenEmpty) {
  TelemetryPairHolder holder;
  // No pair at all and a pair of empty strings are different answers; reset() makes the change
  // from one to the other.
  EXPECT_FALSE(holder.GetGPSData_Analy());
  holder.reset();
  EXPECT_EQ(holder.GetGPSData_Analy(), (TelemetryPair{"", ""}));
}

TEST(TelemetryPair, GyroTakesTheFirstSampleWithTheStoredOrderSwapped) {
  TelemetryPairHolder holder;
  holder.reset();
  holder.update(subTable(2, {250, 7, -100}, 0, "").data());
  // Counts are divided by 200 and come out in the order first, third, second: 250, 7, -100 gives
  // 1.25, -0.5, 0.035.
  EXPECT_EQ(holder.GetGPSData_Analy(), (TelemetryPair{"1.250000:-0.500000:0.035000:", ""}));

  // The ends of the 16-bit range must keep their sign: -32768 / 200 = -163.84 and 32767 / 200 =
  // 163.835.
  holder.update(subTable(1, {-32768, 32767, 1}, 0, "").data());
  EXPECT_EQ(holder.GetGPSData_Analy()->at(0), "-163.840000:0.005000:163.835000:");

  holder.update(subTable(0, {1, 1, 1}, 0, "").data());  // no samples: gyro kept
  EXPECT_EQ(holder.GetGPSData_Analy()->at(0), "-163.840000:0.005000:163.835000:");
}

TEST(TelemetryPair, SentenceNeedsTheFlagAndAZeroByteInsideTheField) {
  TelemetryPairHolder holder;
  holder.reset();
  holder.update(subTable(0, {}, 1, SENTENCE).data());
  EXPECT_EQ(holder.GetGPSData_Analy()->at(1), SENTENCE);

  holder.update(subTable(0, {}, 0, "$GPRMC,000000,V").data());  // flag 0
  // A sentence that is refused leaves the previous one in place instead of clearing it.
  EXPECT_EQ(holder.GetGPSData_Analy()->at(1), SENTENCE);

  holder.update(subTable(0, {}, 1, std::string(160, 'x')).data());  // no zero byte in 160
  EXPECT_EQ(holder.GetGPSData_Analy()->at(1), SENTENCE);

  holder.update(subTable(0, {}, 1, std::string(159, 'y')).data());  // zero byte at the last place
  EXPECT_EQ(holder.GetGPSData_Analy()->at(1), std::string(159, 'y'));

  holder.update(subTable(0, {}, 1, "").data());  // empty sentence replaces
  EXPECT_EQ(holder.GetGPSData_Analy()->at(1), "");

  holder.reset();
  EXPECT_EQ(holder.GetGPSData_Analy(), (TelemetryPair{"", ""}));
}

TEST(TelemetryPair, AReaderAlwaysGetsTwoStringsFromOnePage) {
  TelemetryPairHolder holder;
  holder.reset();
  // 200 counts read back as "1.000000" and 400 as "2.000000", so the first digit tells which page
  // the gyro came from and must match the sentence.
  SubTable a = subTable(1, {200, 0, 0}, 1, "A-sentence");
  SubTable b = subTable(1, {400, 0, 0}, 1, "B-sentence");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      holder.update(a.data());
      holder.update(b.data());
    }
  });
  for (int i = 0; i < 20000; ++i) {
    TelemetryPair pair = *holder.GetGPSData_Analy();
    // Until the writer's first update the pair still holds the empty strings of reset().
    if (pair[1].empty()) continue;
    ASSERT_EQ(pair[0].substr(0, 1), pair[1] == "A-sentence" ? "1" : "2");
  }
  stop = true;
  writer.join();
}

TEST(RawTelemetry, PairGivesTheDocument) {
  TelemetryService service("/nonexistent/ffmpeg", "en_US", "UTC");
  TelemetryPairHolder holder;
  holder.reset();
  holder.update(subTable(2, {250, 7, -100}, 1, SENTENCE).data());
  // Holder and service joined: the pair is passed on just as the holder gives it, with no space
  // after the gyro values to cut off.
  std::string xml = service.GetGPSdata_SD(*holder.GetGPSData_Analy());
  EXPECT_NE(xml.find("<dts>0.000100</dts><gyroX>1.250000</gyroX><gyroY>-0.500000</gyroY><gyroZ>0.035000</gyroZ>"
                     "<speed>41</speed>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<longitude>48.117298</longitude>"), std::string::npos);
}

TEST(RawTelemetry, RightAfterAStartTheDocumentHasZeroGyroAndNoFix) {
  TelemetryService service("/nonexistent/ffmpeg", "en_US", "UTC");
  // Two empty strings are what the holder gives right after reset(). The cleared gyro reads "0.0"
  // here, while the extractor's path shows "0".
  std::string xml = service.GetGPSdata_SD({"", ""});
  EXPECT_EQ(xml,
            R"(<?xml version="1.0" encoding="UTF-8"?><GPS><dts>0.000100</dts>)"
            "<gyroX>0.0</gyroX><gyroY>0.0</gyroY><gyroZ>0.0</gyroZ>"
            "<speed>---</speed><pos>--° --′ --.--″ -&lt;br/&gt;---° --′ --.--″ -</pos>"
            "<longitude>0.000</longitude><latitude>000.00</latitude>"
            "<time>--:--:--</time><date>--/--/----</date>"
            "<direction>rotate(0deg)</direction><direction_str></direction_str><angle>000</angle></GPS>");
}

// The empty pair of a recording that has delivered nothing yet clears everything the last
// one showed, its sector too.
TEST(RawTelemetry, ANewRecordingShowsNothingOfThePreviousOne) {
  TelemetryService service("/nonexistent/ffmpeg", "en_US", "UTC");
  // A valid fix first, so that there is a speed, a gyro and a sector to clear.
  service.GetGPSdata_SD({"1.0:2.0:3.0:", SENTENCE});
  std::string xml = service.GetGPSdata_SD({"", ""});
  EXPECT_NE(xml.find("<gyroX>0.0</gyroX><gyroY>0.0</gyroY><gyroZ>0.0</gyroZ><speed>---</speed>"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<direction_str></direction_str>"), std::string::npos) << xml;
}

TEST(RawTelemetry, WithoutAValidFixThePositionClearsAndTheGyroStays) {
  const std::string sentences[] = {
      "$GPRMC,163000,V,4807.0380,N,01131.0000,E,022.4,084.4,010514,,",  // status V
      "$GPRMC,163000,A,4807.038,N,01131.0000,E,022.4,084.4,010514,,",   // short latitude
      "$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4",           // fewer than ten fields
      "$GPRMC,1,A,4",                                                   // fewer than five
      "$GPGGA,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,010514,,",  // no $GPRMC,
      "$gprmc,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,010514,,",  // the search is exact
  };
  for (const std::string& sentence : sentences) {
    SCOPED_TRACE(sentence);
    // A fresh service with a valid fix for each sentence, so no case depends on the one before.
    TelemetryService service("/nonexistent/ffmpeg", "en_US", "UTC");
    service.GetGPSdata_SD({"1.0:2.0:3.0:", SENTENCE});
    std::string xml = service.GetGPSdata_SD({"1.5:2.5:3.5:", sentence});
    EXPECT_NE(xml.find("<gyroX>1.5</gyroX><gyroY>2.5</gyroY><gyroZ>3.5</gyroZ><speed>---</speed>"), std::string::npos)
        << xml;
    // A bad sentence keeps the sector, unlike the empty pair of a new recording, which clears it.
    EXPECT_NE(xml.find("<direction_str>E</direction_str>"), std::string::npos);  // last sector kept
  }
}

TEST(RawTelemetry, AFieldZeroBeforeTheSentenceStillCounts) {
  // Field 0 is whatever stands before the first comma.
  TelemetryService service("/nonexistent/ffmpeg", "en_US", "UTC");
  // The sentence ends with the date, its tenth field, which is just enough. The incomplete gyro
  // text does not stop the position from being read.
  std::string xml = service.GetGPSdata_SD({"1:2", "xx$GPRMC,163000,A,4807.0380,N,01131.0000,E,022.4,084.4,010514"});
  EXPECT_NE(xml.find("<gyroX>0.0</gyroX>"), std::string::npos);  // two pieces only
  EXPECT_NE(xml.find("<speed>41</speed>"), std::string::npos);
}
