// The event detector over a route's signals: the running medians of the gyro samples and
// of the speeds, the stretches between gaps, and the scan that turns them into events.
//
// Input: two bytes of thresholds, then records of 8 bytes each (up to 4096), each one a
// gyro sample or a fix:
//   thresholds  byte 0: shock limit 0.1 + b/128 g; bit 0 of byte 1 shock off, bit 1 braking
//               off, bit 2 acceleration off; bits 3-7 the braking and acceleration limits
//               0.5 + b/3 m/s2
//   record      byte 0 bit 0: a fix (else a gyro sample); bit 1: a new line starts;
//               bytes 1-2 the time step in 1/100 s (big-endian), bit 7 of byte 0 makes
//               it a step back; bytes 3-7 the sample's axes or the fix's speed and place
// The steps may be zero or go back, as damaged recordings give them; the gyro samples are
// then put in time order, as the route reader hands them on, and so are the fixes of each
// line.
//
// Checks: every event lies within the route's time and its peak passes its threshold;
// events come in time order and are of kinds that are switched on; every number of the
// JSON is one; the G-force line holds finite, non-negative values in time order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "events/Events.h"
#include "platform/Log.h"
#include "route/Route.h"

namespace {

using namespace q58;
using fuzz::check;

constexpr std::size_t MAX_RECORDS = 4096;

float axis(std::uint8_t b) { return (static_cast<int>(b) - 128) / 32.0f; }

route::Route routeOf(fuzz::InputReader& in) {
  route::Route route;
  double t = 0;
  for (std::size_t n = 0; n < MAX_RECORDS && !in.empty(); ++n) {
    const std::uint8_t kind = in.byte();
    const double step = ((in.byte() << 8) | in.byte()) / 100.0;
    t += kind & 128 ? -step : step;
    if (t < 0) t = 0;
    const std::uint8_t a = in.byte(), b = in.byte(), c = in.byte(), d = in.byte(), e = in.byte();
    if (kind & 1) {
      route::RoutePoint p;
      p.seconds = t;
      p.speedKmh = a * 1.0 + b / 256.0;
      p.latitude = (c - 128) / 4.0 + d / 1e4;
      p.longitude = (e - 128) / 2.0;
      p.course = d;
      if ((kind & 2) || route.lines.empty()) route.lines.emplace_back();
      route.lines.back().push_back(p);
    } else {
      route.gyro.push_back({t, axis(a), axis(b), axis(c)});
      (void)d;
      (void)e;
    }
  }
  for (auto& line : route.lines)
    std::stable_sort(line.begin(), line.end(),
                     [](const route::RoutePoint& a, const route::RoutePoint& b) { return a.seconds < b.seconds; });
  std::stable_sort(route.gyro.begin(), route.gyro.end(),
                   [](const route::GyroSample& a, const route::GyroSample& b) { return a.seconds < b.seconds; });
  return route;
}

double endOf(const route::Route& route) {
  double end = 0;
  for (const auto& line : route.lines)
    for (const auto& p : line) end = std::max(end, p.seconds);
  for (const auto& g : route.gyro) end = std::max(end, g.seconds);
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  log::Capture quiet;
  fuzz::InputReader in(data, size);
  events::Thresholds limits;
  limits.shockG = 0.1 + in.byte() / 128.0;
  const std::uint8_t flags = in.byte();
  limits.shockOn = !(flags & 1);
  limits.brakingOn = !(flags & 2);
  limits.accelerationOn = !(flags & 4);
  limits.brakingMps2 = limits.accelerationMps2 = 0.5 + (flags >> 3) / 3.0;
  const route::Route route = routeOf(in);
  const double end = endOf(route);

  const events::Signals signals = events::signalsOf(route);
  const std::vector<events::Event> found = events::findEvents(signals, limits);
  double previous = -1;
  for (const events::Event& e : found) {
    check(std::isfinite(e.seconds) && e.seconds >= 0 && e.seconds <= end + 1e-6, "an event lies within the route");
    check(e.seconds >= previous, "events come in time order");
    previous = e.seconds;
    check(std::isfinite(e.peak), "a finite peak");
    switch (e.kind) {
      case events::Kind::Shock:
        check(limits.shockOn && e.peak >= std::min(limits.shockG, events::SHOCK_G_MAX) - 1e-6, "a shock passes its limit");
        break;
      case events::Kind::Braking:
        check(limits.brakingOn && e.peak < 0, "braking is a deceleration");
        break;
      case events::Kind::Acceleration:
        check(limits.accelerationOn && e.peak > 0, "acceleration is a gain");
        break;
    }
  }
  double before = -1;
  for (const auto& [t, g] : signals.gForce) {
    check(std::isfinite(t) && std::isfinite(g) && g >= 0, "the G-force line is finite");
    check(t >= before, "the G-force line is in time order");
    before = t;
  }
  const std::string json = events::eventsJson(found);
  for (const char* word : {"nan", "inf", "NaN", "Inf"}) check(json.find(word) == std::string::npos, "numbers only");
  check(!json.empty() && json.front() == '[' && json.back() == ']', "one JSON list");
  // Shifting into trip time keeps the order.
  const auto shifted = events::inTripTime({{10.0, found}, {0.0, found}});
  check(shifted.size() == 2 * found.size(), "every member's events are kept");
  for (std::size_t i = 1; i < shifted.size(); ++i)
    check(shifted[i - 1].seconds <= shifted[i].seconds, "trip events come in time order");
  return 0;
}
