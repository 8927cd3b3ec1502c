/*
 * Reads seconds from text and forces them into a range. Both parsers end in clampSeconds, and
 * parseClockSeconds reads its pieces through parseSeconds. The output is written only on success,
 * so a caller's value survives a refused text.
 */
#include "platform/TimeValue.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>

namespace q58::platform {

double clampSeconds(double seconds, double limit) {
  // The comparisons are negated because any comparison with NaN is false: a NaN limit becomes
  // kMaxSeconds and NaN seconds become 0.
  if (!(limit < kMaxSeconds)) limit = kMaxSeconds;  // NaN limit too
  if (!(limit > 0)) limit = 0;
  if (!(seconds > 0)) return 0;  // NaN, -0 and negative
  return seconds < limit ? seconds : limit;
}

Status parseSeconds(std::string_view text, double& seconds, double limit) {
  const std::string shown = "\"" + std::string(text.substr(0, 40)) + "\"";
  if (text.empty()) return Status::failure("no time given", EINVAL);
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  // Out of range means too large or too small for a double: an overflow is infinite.
  if (error == std::errc::result_out_of_range) {
    // Even for an out-of-range number, end points behind its last character, so trailing text is
    // still noticed.
    if (end != last) return Status::failure("not a time in seconds: " + shown, EINVAL);
    // The exponent's sign tells the two cases apart: "1e400" is refused, "1e-400" reads as 0.
    if (text.find_first_of("eE") != std::string_view::npos && text.find("e-") == std::string_view::npos &&
        text.find("E-") == std::string_view::npos)
      return Status::failure("time out of range: " + shown, ERANGE);
    value = 0;  // a denormal-small value
  } else if (error != std::errc() || end != last) {
    return Status::failure("not a time in seconds: " + shown, EINVAL);
  }
  // from_chars accepts "inf" and "nan" as numbers, so they have to be caught here.
  if (!std::isfinite(value)) return Status::failure("time out of range: " + shown, ERANGE);
  if (value < 0) return Status::failure("time before the start: " + shown, ERANGE);
  seconds = clampSeconds(value, limit);
  return {};
}

Status parseClockSeconds(std::string_view text, double& seconds, double limit) {
  double total = 0;
  std::string_view rest = text;
  for (int piece = 0; piece < 3; ++piece) {
    const std::size_t colon = rest.find(':');
    double value = 0;
    // Without a colon, substr gets npos and takes all that is left.
    if (Status read = parseSeconds(rest.substr(0, colon), value); !read.ok()) {
      // A lone number keeps parseSeconds' own message; once there is a colon the message quotes
      // the whole text, not the piece.
      return colon == std::string_view::npos && piece == 0 ? read
                                                            : Status::failure("not a time: \"" + std::string(text.substr(0, 40)) + "\"", EINVAL);
    }
    // For "1:02:03" the total goes 1, 62, 3723.
    total = total * 60 + value;  // at most 3600 * kMaxSeconds: finite
    if (colon == std::string_view::npos) {
      seconds = clampSeconds(total, limit);
      return {};
    }
    rest.remove_prefix(colon + 1);
  }
  // Reached when a colon follows the third piece, as in "1:2:3:4".
  return Status::failure("not a time: \"" + std::string(text.substr(0, 40)) + "\"", EINVAL);
}

}  // namespace q58::platform
