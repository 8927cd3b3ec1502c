// The sentence decoder: the raw-card telemetry pair through AskNextGPS_SD and GPS2XML,
// decodeFix on the split fields, and the pair update from a main page's sub-table.
//
// Input: the gyro text up to the first line feed, then the position sentence, each read as
// Latin-1 as the player reads a sub-table's bytes. The same bytes also fill a sub-table:
// the gyro sample from the first six bytes, the sentence field from the sentence (with its
// zero byte when it fits), both flags set.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TelemetryDocument.h"
#include "telemetry/RawTelemetry.h"
#include "telemetry/Telemetry.h"
#include "telemetry/Text.h"

using namespace q58::telemetry;
using q58::fuzz::checkTelemetryDocument;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using q58::fuzz::check;
  const std::string_view input = q58::fuzz::asText({data, size});
  const std::size_t newline = input.find('\n');
  const std::string_view rawSentence = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  // The texts of a pair are UTF-8: the player reads the sentence's bytes as Latin-1.
  TelemetryPair pair;
  pair[0] = text::bytesToUtf8(input.substr(0, newline));
  pair[1] = text::bytesToUtf8(rawSentence);

  // Fixed locale and zone, so that a run does not depend on the machine's.
  TelemetryService service("", "en_US", "UTC");
  checkTelemetryDocument(service.GetGPSdata_SD(pair));
  check(service.state().currentTimestamp == 0.0001f, "a raw-card request stores 0.0001");

  // decodeFix on every sentence its callers would hand it, and on the line as it is.
  TelemetryState state("en_US", "UTC");
  for (const std::string& sentence : {pair[1], text::bytesToUtf8(input)}) {
    if (!state.decodeFix(text::split(sentence, ','))) state.clearFix(false);
    if (state.currentGyro.empty()) state.currentGyro = gyroFragment("0", "0", "0");
    checkTelemetryDocument(state.GPS2XML());
  }

  // The pair as the forward reading takes it from a main page's sub-table.
  std::array<std::uint8_t, 512> subTable{};
  subTable[SUBTABLE_GYRO_COUNT] = 1;
  subTable[SUBTABLE_POSITION_FLAG] = 1;
  std::copy_n(data, std::min<std::size_t>(size, 6), subTable.begin() + SUBTABLE_GYRO_BLOCK);
  const std::size_t sentenceBytes = std::min(rawSentence.size(), SUBTABLE_SENTENCE_SIZE);
  std::copy_n(rawSentence.begin(), sentenceBytes, subTable.begin() + SUBTABLE_SENTENCE);
  TelemetryPairHolder holder;
  holder.reset();
  holder.update(subTable.data());
  const std::optional<TelemetryPair> taken = holder.GetGPSData_Analy();
  check(taken.has_value(), "a reset pair is there");
  check(text::split((*taken)[0], ':').size() == 4, "the gyro text has three values");
  if (sentenceBytes < SUBTABLE_SENTENCE_SIZE || rawSentence.find('\0') < sentenceBytes) {
    const std::string_view expected = rawSentence.substr(0, std::min(rawSentence.find('\0'), sentenceBytes));
    check((*taken)[1] == text::bytesToUtf8(expected), "the sentence up to its zero byte");
  } else {
    check((*taken)[1].empty(), "a field without its zero byte leaves the sentence");
  }
  checkTelemetryDocument(service.GetGPSdata_SD(*taken));
  return 0;
}
