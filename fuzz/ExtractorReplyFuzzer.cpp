// The extractor reply reader behind AskNextGPS: the input is everything a stand-in
// extractor writes to its pipe (length fields and payloads, as many as there are), read by
// the real telemetry service through its real pipes. After the first reply the service
// asks for the next record, seeks forwards and backwards and asks again, each exchange
// taking the next reply from the input, until the input's end stops the extractor.
#include <cstdint>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "TelemetryDocument.h"
#include "platform/Log.h"
#include "telemetry/Telemetry.h"
#include "telemetry/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using q58::fuzz::check;
  using q58::fuzz::checkTelemetryDocument;
  namespace telemetry = q58::telemetry;
  q58::log::Capture quiet;  // keeps "ffmpeg crashed ?" out of the system log

  const std::string replies = (q58::fuzz::scratchFolder() / "replies").string();
  std::ofstream(replies, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));

  telemetry::TelemetryService service(Q58_FUZZ_REPLAY_EXTRACTOR, "en_US", "UTC");
  const std::optional<std::string> first = service.openFile(replies);
  check(first.has_value(), "the stand-in extractor starts");
  checkTelemetryDocument(*first);

  // Positions relative to the last record: next, seek forward, seek back, no change, next.
  for (float step : {0.5f, 10.0f, -5.0f, -0.5f, 2.0f, 1.0f}) {
    const float last = service.state().currentTimestamp;
    checkTelemetryDocument(service.GetGPSdata(telemetry::text::fixed(last + step)));
  }
  return 0;
}
