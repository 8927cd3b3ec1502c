/*
 * Does the arithmetic of a trip: lays members end to end, finds the member at a trip time, finds a
 * group's bounds in a list of labels, and writes the trip as JSON. The offsets tie these together:
 * layOut derives them from the durations, and duration, placeOf and tripJson rely on them. It must
 * therefore run again after a duration changes.
 */
#include "trip/Trip.h"

#include <algorithm>

#include "route/Route.h"
#include "telemetry/Text.h"

namespace q58::trip {
namespace {

bool marked(const std::string& label) { return !label.empty() && label.front() == '+'; }

// A JSON string: quotes, backslashes and control characters escaped; other bytes as they are.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // A plain char may be signed; without the cast, UTF-8 bytes could compare below 0x20 and be
    // escaped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string seconds(double value) { return telemetry::text::fixed(value, 3); }

}  // namespace

double Trip::duration() const {
  if (members.empty()) return 0;
  // Reads only the last member, so the offsets must be laid out already.
  return members.back().offset + members.back().duration;
}

std::optional<std::size_t> Trip::indexOf(const std::string& path) const {
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (members[k].path == path) return k;
  }
  return std::nullopt;
}

std::optional<Trip::Place> Trip::placeOf(double at) const {
  if (members.empty()) return std::nullopt;
  if (!(at > 0)) return Place{0, 0};  // NaN too
  for (std::size_t k = 0; k < members.size(); ++k) {
    const Member& m = members[k];
    // With durations 10 and 5, time 10 gives member 1 at 0 s, time 12 gives member 1 at 2 s, and
    // time 20 falls through to member 1 at 5 s. A member of length 0 holds no time and is passed
    // over.
    if (at < m.offset + m.duration) return Place{k, std::max(0.0, at - m.offset)};
  }
  return Place{members.size() - 1, members.back().duration};
}

void Trip::layOut() {
  double offset = 0;
  // Durations 10, 12 and 5 give offsets 0, 10 and 22.
  for (Member& m : members) {
    m.offset = offset;
    offset += m.duration;
  }
}

std::pair<std::size_t, std::size_t> groupAround(const std::vector<std::string>& display, std::size_t index) {
  std::size_t first = index;
  while (first > 0 && !marked(display[first])) --first;
  // The search starts after index, so a mark on index itself opens the group and does not close
  // it. Labels "+ a", "b", "+ c" with index 1 give [0, 2).
  std::size_t end = index + 1;
  while (end < display.size() && !marked(display[end])) ++end;
  return {first, end};
}

std::string tripJson(const Trip& trip) {
  const std::string start = route::isoTime(trip.start);
  std::string out = R"({"start":)" + (start.empty() ? std::string("null") : jsonString(start)) +
                    R"(,"duration":)" + seconds(trip.duration()) + R"(,"members":[)";
  for (std::size_t k = 0; k < trip.members.size(); ++k) {
    const Member& m = trip.members[k];
    if (k > 0) out += ',';
    out += R"({"path":)" + jsonString(m.path) + R"(,"offset":)" + seconds(m.offset) + R"(,"duration":)" +
           seconds(m.duration) + R"(,"estimated":)" + (m.estimated ? "true" : "false") + "}";
  }
  return out + "]}";
}

}  // namespace q58::trip
