#include "events/Events.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "telemetry/Text.h"

namespace q58::events {
namespace {

constexpr double SPEED_STEP_SECONDS = 0.1;  // speeds are resampled on this grid
constexpr double POSITION_NEAR_SECONDS = 2.0;

// Running median of each axis around cells of GFORCE_STEP_SECONDS: the slow part of the
// signal (gravity, the camera's tilt, a long curve) that a shock stands out from.
std::vector<std::array<float, 3>> medians(const std::vector<route::GyroSample>& gyro, double start, std::size_t cells) {
  std::vector<std::array<float, 3>> out(cells);
  std::vector<float> values;
  std::size_t low = 0, high = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    const double centre = start + (static_cast<double>(c) + 0.5) * GFORCE_STEP_SECONDS;
    while (low < gyro.size() && gyro[low].seconds < centre - SHOCK_MEDIAN_SECONDS / 2) ++low;
    while (high < gyro.size() && gyro[high].seconds <= centre + SHOCK_MEDIAN_SECONDS / 2) ++high;
    if (high <= low) {
      out[c] = c > 0 ? out[c - 1] : std::array<float, 3>{};
      continue;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      values.clear();
      for (std::size_t i = low; i < high; ++i) values.push_back(k == 0 ? gyro[i].x : k == 1 ? gyro[i].y : gyro[i].z);
      auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
      std::nth_element(values.begin(), middle, values.end());
      out[c][k] = *middle;
    }
  }
  return out;
}

void findShocks(const route::Route& route, const Thresholds& thresholds, Detection& out) {
  const std::vector<route::GyroSample>& gyro = route.gyro;
  if (gyro.empty()) return;
  const double start = gyro.front().seconds;
  const auto cells = static_cast<std::size_t>(std::floor((gyro.back().seconds - start) / GFORCE_STEP_SECONDS)) + 1;
  const std::vector<std::array<float, 3>> baseline = medians(gyro, start, cells);
  std::vector<float> strongest(cells, 0.0f);
  const double limit = std::clamp(thresholds.shockG, SHOCK_G_MIN, SHOCK_G_MAX);
  double lastOver = -1e300;
  for (const route::GyroSample& s : gyro) {
    const auto cell = std::min(cells - 1, static_cast<std::size_t>((s.seconds - start) / GFORCE_STEP_SECONDS));
    const std::array<float, 3>& m = baseline[cell];
    const auto change = static_cast<float>(std::hypot(s.x - m[0], s.y - m[1], s.z - m[2]));
    strongest[cell] = std::max(strongest[cell], change);
    if (!thresholds.shockOn || change <= limit) continue;
    // Peaks closer than the merge time to the last one above the threshold are the same
    // event; it keeps its strongest peak.
    if (!out.events.empty() && out.events.back().kind == Kind::Shock && s.seconds - lastOver < SHOCK_MERGE_SECONDS) {
      Event& event = out.events.back();
      if (change > event.peak) {
        event.peak = change;
        event.seconds = s.seconds;
      }
    } else {
      out.events.push_back({s.seconds, Kind::Shock, change, std::nullopt});
    }
    lastOver = s.seconds;
  }
  out.gForce.reserve(cells);
  for (std::size_t c = 0; c < cells; ++c) {
    out.gForce.emplace_back(start + static_cast<double>(c) * GFORCE_STEP_SECONDS, strongest[c]);
  }
}

// Speeds in m/s on the grid over one stretch of fixes with no gap, median-smoothed.
std::vector<double> smoothedSpeeds(const std::vector<route::RoutePoint>& fixes, std::size_t from, std::size_t to) {
  const double start = fixes[from].seconds;
  const auto count = static_cast<std::size_t>(std::floor((fixes[to - 1].seconds - start) / SPEED_STEP_SECONDS)) + 1;
  std::vector<double> raw(count);
  std::size_t k = from;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = start + static_cast<double>(i) * SPEED_STEP_SECONDS;
    while (k + 2 < to && fixes[k + 1].seconds <= t) ++k;
    const route::RoutePoint& a = fixes[k];
    const route::RoutePoint& b = fixes[std::min(k + 1, to - 1)];
    const double span = b.seconds - a.seconds;
    const double f = span > 0 ? std::clamp((t - a.seconds) / span, 0.0, 1.0) : 0.0;
    raw[i] = (a.speedKmh + (b.speedKmh - a.speedKmh) * f) / 3.6;
  }
  const auto half = static_cast<std::size_t>(std::lround(SPEED_SMOOTH_SECONDS / 2 / SPEED_STEP_SECONDS));
  std::vector<double> smooth(count), window;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t lo = i >= half ? i - half : 0, hi = std::min(count, i + half + 1);
    window.assign(raw.begin() + static_cast<std::ptrdiff_t>(lo), raw.begin() + static_cast<std::ptrdiff_t>(hi));
    auto middle = window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2);
    std::nth_element(window.begin(), middle, window.end());
    smooth[i] = *middle;
  }
  return smooth;
}

// Runs of the speed's change beyond a limit (sign: -1 braking, +1 acceleration) that hold
// long enough: one event each, at the run's start, with its strongest change.
void findSpeedChanges(const std::vector<double>& speed, double start, double limit, int sign, Kind kind,
                      std::vector<Event>& out) {
  const auto half = static_cast<std::size_t>(std::lround(SPEED_HOLD_SECONDS / 2 / SPEED_STEP_SECONDS));
  if (speed.size() <= 2 * half) return;
  const auto needed = static_cast<std::size_t>(std::lround(SPEED_HOLD_SECONDS / SPEED_STEP_SECONDS));
  std::size_t run = 0;
  Event best{0, kind, 0, std::nullopt};
  for (std::size_t i = half; i + half <= speed.size(); ++i) {
    const bool inside = i + half < speed.size();
    const double change = inside ? (speed[i + half] - speed[i - half]) / (2 * half * SPEED_STEP_SECONDS) : 0.0;
    if (inside && sign * change >= limit) {
      // The event is when the hard change began; its peak is the strongest change.
      if (run == 0) best.seconds = start + static_cast<double>(i) * SPEED_STEP_SECONDS;
      if (run == 0 || sign * change > sign * best.peak) best.peak = change;
      ++run;
      continue;
    }
    if (run >= needed) out.push_back(best);
    run = 0;
  }
}

void findSpeedEvents(const route::Route& route, const Thresholds& thresholds, std::vector<Event>& out) {
  if (!thresholds.brakingOn && !thresholds.accelerationOn) return;
  for (const std::vector<route::RoutePoint>& line : route.lines) {
    std::size_t from = 0;
    for (std::size_t i = 1; i <= line.size(); ++i) {
      if (i < line.size() && line[i].seconds - line[i - 1].seconds <= SPEED_GAP_SECONDS) continue;
      if (i - from >= 2) {
        const std::vector<double> speed = smoothedSpeeds(line, from, i);
        if (thresholds.brakingOn) {
          findSpeedChanges(speed, line[from].seconds, std::fabs(thresholds.brakingMps2), -1, Kind::Braking, out);
        }
        if (thresholds.accelerationOn) {
          findSpeedChanges(speed, line[from].seconds, std::fabs(thresholds.accelerationMps2), 1, Kind::Acceleration,
                           out);
        }
      }
      from = i;
    }
  }
}

void placeEvents(const route::Route& route, std::vector<Event>& events) {
  for (Event& event : events) {
    const route::RoutePoint* nearest = nullptr;
    for (const auto& line : route.lines) {
      for (const route::RoutePoint& p : line) {
        if (!nearest || std::fabs(p.seconds - event.seconds) < std::fabs(nearest->seconds - event.seconds)) nearest = &p;
      }
    }
    if (nearest && std::fabs(nearest->seconds - event.seconds) <= POSITION_NEAR_SECONDS) {
      event.position = std::make_pair(nearest->longitude, nearest->latitude);
    }
  }
}

}  // namespace

Detection detectEvents(const route::Route& route, const Thresholds& thresholds) {
  Detection out;
  findShocks(route, thresholds, out);
  findSpeedEvents(route, thresholds, out.events);
  std::stable_sort(out.events.begin(), out.events.end(),
                   [](const Event& a, const Event& b) { return a.seconds < b.seconds; });
  placeEvents(route, out.events);
  return out;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Shock: return "shock";
    case Kind::Braking: return "braking";
    case Kind::Acceleration: return "acceleration";
  }
  return "";
}

const char* unitName(Kind kind) { return kind == Kind::Shock ? "g" : "m/s2"; }

std::string eventsJson(const std::vector<Event>& events) {
  std::string out = "[";
  for (const Event& e : events) {
    if (out.size() > 1) out += ',';
    out += R"({"time":)" + telemetry::text::fixed(e.seconds, 2) + R"(,"kind":")" + kindName(e.kind) +
           R"(","peak":)" + telemetry::text::fixed(e.peak, 2) + R"(,"unit":")" + unitName(e.kind) +
           R"(","position":)";
    out += e.position ? "[" + telemetry::text::fixed(e.position->first, 7) + "," +
                            telemetry::text::fixed(e.position->second, 7) + "]"
                      : std::string("null");
    out += '}';
  }
  return out + "]";
}

}  // namespace q58::events
