#pragma once
// What an export of a raw recording needs to know before its pictures: the frame rate
// and when the first picture was taken. Both exports, the lossless files and the evidence
// video, take their start from here, so that their names and clocks agree.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>

#include "exporter/Fix.h"
#include "exporter/RecordingFile.h"

namespace q58::exporter {

inline constexpr int DEFAULT_FRAME_RATE = 30;

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

struct Overview {
  int frameRate = DEFAULT_FRAME_RATE;
  std::optional<Fix> firstFix;
  // UTC milliseconds of the first picture (see overviewOf).
  std::int64_t startMs = 0;
  bool hasMainPages = false;
  std::int64_t start() const { return floorDiv(startMs, 1000); }  // UTC seconds
};

// Reads the raw recording's pages up to its first valid fix (all of them, up to a unit's
// cut, when it has none). The first picture's time is, in this order:
//  - the first valid fix's time less how far into the recording its page comes (the time
//    of the last main frame beginning in that page, as the route reads it);
//  - recordedAt, when the caller knows it (a card unit's first record time in the mark
//    table), seconds since 1970 UTC;
//  - the file's modification time less the recording's length: a recording file is
//    closed when its last picture is written.
// Throws ExportError when the file cannot be read, holds no main page, or keepGoing
// answers false (cancelled).
Overview overviewOf(const RecordingFile& file, std::optional<double> recordedAt = std::nullopt,
                    const std::function<bool()>& keepGoing = {});

}  // namespace q58::exporter
