#pragma once
#include <string_view>

#include "platform/Status.h"

namespace q58::platform {

// The largest number of seconds any time value may carry: about 31 years, far beyond any
// recording, and small enough that seconds times any clock rate the program uses (up to
// nanoseconds) still fits a 64-bit integer.
inline constexpr double kMaxSeconds = 1e9;

// The one reader of seconds given by the page or the command line. Accepts a plain
// decimal number ("12", "3.5", "1e2"); refuses an empty text, anything else after the
// number, NaN, infinities and negative values, each with a text for the reply. A value
// above limit is clamped to it (limit itself is clamped to kMaxSeconds), so a caller that
// passes the recording's length gets a time inside the recording. -0 reads as 0.
// Thread: any.
Status parseSeconds(std::string_view text, double& seconds, double limit = kMaxSeconds);

// The command line's form of the same: "12.5", "1:30" (minutes and seconds) or "1:02:03"
// (hours too), each piece read by parseSeconds; the total is clamped to limit.
Status parseClockSeconds(std::string_view text, double& seconds, double limit = kMaxSeconds);

// Clamps a time the program computed itself (never read from outside) into [0, limit]
// the same way; NaN gives 0.
double clampSeconds(double seconds, double limit = kMaxSeconds);

}  // namespace q58::platform
