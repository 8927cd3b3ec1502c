#include "trip/Trip.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/JsonText.h"
#include "route/Route.h"
#include "telemetry/Text.h"

namespace q58::trip {
namespace {

bool marked(const std::string& label) { return !label.empty() && label.front() == '+'; }

// One escaping for every JSON reply: a member's path that is no UTF-8 still gives valid JSON.
void appendJsonString(std::string& out, const std::string& text) { out += platform::jsonString(text); }
std::string jsonString(const std::string& text) { return platform::jsonString(text); }

std::string seconds(double value) { return telemetry::text::fixed(value, 3); }

// Seconds with three decimals, as whole milliseconds: quicker than a general formatting.
void appendSeconds(std::string& out, double value) {
  if (!(std::fabs(value) < 1e12)) {
    out += seconds(value);
    return;
  }
  const long long millis = std::llround(value * 1000.0);
  const unsigned long long magnitude = static_cast<unsigned long long>(millis < 0 ? -millis : millis);
  char buffer[32];
  const auto whole = std::to_chars(buffer, buffer + sizeof buffer, magnitude / 1000);
  if (millis < 0) out += '-';
  out.append(buffer, whole.ptr);
  const auto fraction = static_cast<unsigned>(magnitude % 1000);
  out += '.';
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
}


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
  // Written in place: a card's trip may have tens of thousands of members.
  const std::string start = route::isoTime(trip.start);
  std::string out = R"({"start":)" + (start.empty() ? std::string("null") : jsonString(start)) +
                    R"(,"duration":)" + seconds(trip.duration()) + R"(,"members":[)";
  out.reserve(out.size() + trip.members.size() * 100);
  for (std::size_t k = 0; k < trip.members.size(); ++k) {
    const Member& m = trip.members[k];
    if (k > 0) out += ',';
    out += R"({"path":)";
    appendJsonString(out, m.path);
    out += R"(,"offset":)";
    appendSeconds(out, m.offset);
    out += R"(,"duration":)";
    appendSeconds(out, m.duration);
    out += m.estimated ? R"(,"estimated":true})" : R"(,"estimated":false})";
  }
  return out + "]}";
}

}  // namespace q58::trip
