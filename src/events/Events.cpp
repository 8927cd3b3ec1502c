#include "events/Events.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "telemetry/Text.h"

namespace q58::events {
namespace {

constexpr double SPEED_STEP_SECONDS = 0.1;  // speeds are resampled on this grid
constexpr double POSITION_NEAR_SECONDS = 2.0;

// The slow part of the signal (gravity, the camera's tilt, a long curve) that a shock
// stands out from: the running median of each axis over SHOCK_MEDIAN_SECONDS, taken every
// BASELINE_STEP_SECONDS from at most BASELINE_MAX_VALUES samples of the window (evenly
// picked), which a pulse of a tenth of a second cannot move.
constexpr double BASELINE_STEP_SECONDS = 0.5;
constexpr std::size_t BASELINE_MAX_VALUES = 64;

// Near the run's ends the window narrows to what lies on both sides of its centre (but no
// narrower than a cell): a window of one side only would stand to one side of a swing, and
// the swing would read as a change.
std::vector<std::array<float, 3>> medians(std::span<const route::GyroSample> gyro, double start, std::size_t cells) {
  std::vector<std::array<float, 3>> out(cells);
  std::vector<float> values;
  std::size_t low = 0, high = 0;
  const double end = gyro.back().seconds;
  for (std::size_t c = 0; c < cells; ++c) {
    const double centre = start + (static_cast<double>(c) + 0.5) * BASELINE_STEP_SECONDS;
    const double half =
        std::clamp(std::min(centre - start, end - centre), BASELINE_STEP_SECONDS / 2, SHOCK_MEDIAN_SECONDS / 2);
    while (low < gyro.size() && gyro[low].seconds < centre - half) ++low;
    while (high < gyro.size() && gyro[high].seconds <= centre + half) ++high;
    if (high <= low) {
      out[c] = c > 0 ? out[c - 1] : std::array<float, 3>{};
      continue;
    }
    const std::size_t stride = (high - low + BASELINE_MAX_VALUES - 1) / BASELINE_MAX_VALUES;
    for (std::size_t k = 0; k < 3; ++k) {
      values.clear();
      for (std::size_t i = low; i < high; i += stride) values.push_back(k == 0 ? gyro[i].x : k == 1 ? gyro[i].y : gyro[i].z);
      auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
      std::nth_element(values.begin(), middle, values.end());
      out[c][k] = *middle;
    }
  }
  return out;
}

// One run of samples in time order without a gap: its span, and so the cells it needs,
// is bounded by its samples.
void shockRun(std::span<const route::GyroSample> gyro, Signals& out) {
  const double start = gyro.front().seconds;
  const double span = gyro.back().seconds - start;
  if (!std::isfinite(start) || !(span >= 0)) return;
  const auto cells = static_cast<std::size_t>(std::floor(span / GFORCE_STEP_SECONDS)) + 1;
  const auto baselineCells = static_cast<std::size_t>(std::floor(span / BASELINE_STEP_SECONDS)) + 1;
  const std::vector<std::array<float, 3>> baseline = medians(gyro, start, baselineCells);
  std::vector<float> strongest(cells, 0.0f);
  for (const route::GyroSample& s : gyro) {
    const double since = s.seconds - start;
    const auto cell = std::min(cells - 1, static_cast<std::size_t>(since / GFORCE_STEP_SECONDS));
    const std::array<float, 3>& m =
        baseline[std::min(baselineCells - 1, static_cast<std::size_t>(since / BASELINE_STEP_SECONDS))];
    const float dx = s.x - m[0], dy = s.y - m[1], dz = s.z - m[2];
    const float change = std::sqrt(dx * dx + dy * dy + dz * dz);
    strongest[cell] = std::max(strongest[cell], change);
    if (change > SHOCK_G_MIN) out.shockCandidates.emplace_back(s.seconds, change);
  }
  for (std::size_t c = 0; c < cells; ++c) {
    out.gForce.emplace_back(start + static_cast<double>(c) * GFORCE_STEP_SECONDS, strongest[c]);
  }
}

void shockSignals(const route::Route& route, Signals& out) {
  const std::vector<route::GyroSample>& gyro = route.gyro;
  std::size_t from = 0;
  for (std::size_t i = 1; i <= gyro.size(); ++i) {
    if (i < gyro.size()) {
      const double step = gyro[i].seconds - gyro[i - 1].seconds;
      if (step >= 0 && step <= GYRO_GAP_SECONDS) continue;  // NaN too ends the run
    }
    shockRun(std::span(gyro).subspan(from, i - from), out);
    from = i;
  }
}

void findShocks(const Signals& signals, double limit, std::vector<Event>& out) {
  double lastOver = 0;
  bool open = false;
  for (const auto& [seconds, change] : signals.shockCandidates) {
    if (change <= limit) continue;
    // Peaks closer than the merge time to the last one above the threshold are the same
    // event; it keeps its strongest peak.
    if (open && seconds - lastOver < SHOCK_MERGE_SECONDS) {
      Event& event = out.back();
      if (change > event.peak) {
        event.peak = change;
        event.seconds = seconds;
      }
    } else {
      out.push_back({seconds, Kind::Shock, change, std::nullopt});
      open = true;
    }
    // Weaker peaks of the same event move this on too, so a series of close peaks stays one event
    // even when it lasts longer than the merge time.
    lastOver = seconds;
  }
}

// Speeds in m/s on the grid over one stretch of fixes with no gap, median-smoothed.
std::vector<double> smoothedSpeeds(const std::vector<route::RoutePoint>& fixes, std::size_t from, std::size_t to) {
  // The stretch is [from, to), with to excluded; speedSignals passes only stretches of at least
  // two fixes.
  const double start = fixes[from].seconds;
  // Both ends count: fixes from 10.0 s to 12.05 s give 20 whole steps and so 21 grid points.
  const auto count = static_cast<std::size_t>(std::floor((fixes[to - 1].seconds - start) / SPEED_STEP_SECONDS)) + 1;
  std::vector<double> raw(count);
  std::size_t k = from;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = start + static_cast<double>(i) * SPEED_STEP_SECONDS;
    while (k + 2 < to && fixes[k + 1].seconds <= t) ++k;
    const route::RoutePoint& a = fixes[k];
    const route::RoutePoint& b = fixes[std::min(k + 1, to - 1)];
    const double span = b.seconds - a.seconds;
    // Two fixes with the same time would divide by zero; the earlier one's speed is used then.
    const double f = span > 0 ? std::clamp((t - a.seconds) / span, 0.0, 1.0) : 0.0;
    // Interpolated in km/h, then converted: halfway between 36 and 54 km/h is 45 km/h, or 12.5
    // m/s.
    raw[i] = (a.speedKmh + (b.speedKmh - a.speedKmh) * f) / 3.6;
  }
  const auto half = static_cast<std::size_t>(std::lround(SPEED_SMOOTH_SECONDS / 2 / SPEED_STEP_SECONDS));
  std::vector<double> smooth(count), window;
  for (std::size_t i = 0; i < count; ++i) {
    // Near the ends the window is cut short instead of padded, so it always holds at least the
    // point itself.
    const std::size_t lo = i >= half ? i - half : 0, hi = std::min(count, i + half + 1);
    // Every third grid point of the window: a receiver gives a speed a second at most
    // five times, so 0.3 s apart loses nothing.
    window.clear();
    for (std::size_t w = lo; w < hi; w += 3) window.push_back(raw[w]);
    auto middle = window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2);
    std::nth_element(window.begin(), middle, window.end());
    smooth[i] = *middle;
  }
  return smooth;
}

// The speed's change over SPEED_HOLD_SECONDS centred on each grid point, m/s2.
Signals::Stretch rateOf(const std::vector<double>& speed, double start) {
  // A rate needs half grid points on either side. With half at 5, eleven speeds give a single
  // rate, and a shorter stretch gives none.
  const auto half = static_cast<std::size_t>(std::lround(SPEED_HOLD_SECONDS / 2 / SPEED_STEP_SECONDS));
  Signals::Stretch out;
  // The first rate belongs to the grid point at index half, so the start moves by as much to keep
  // event times right.
  out.start = start + static_cast<double>(half) * SPEED_STEP_SECONDS;
  for (std::size_t i = half; i + half < speed.size(); ++i) {
    out.rate.push_back((speed[i + half] - speed[i - half]) / (2 * static_cast<double>(half) * SPEED_STEP_SECONDS));
  }
  return out;
}

// Runs of the speed's change beyond a limit (sign: -1 braking, +1 acceleration) that hold
// long enough: one event each, at the run's start, with its strongest change.
void findSpeedChanges(const Signals::Stretch& stretch, double limit, int sign, Kind kind, std::vector<Event>& out) {
  const auto needed = static_cast<std::size_t>(std::lround(SPEED_HOLD_SECONDS / SPEED_STEP_SECONDS));
  std::size_t run = 0;
  Event best{0, kind, 0, std::nullopt};
  // The loop goes one step past the last rate so that a run still open at the end is closed and
  // reported.
  for (std::size_t i = 0; i <= stretch.rate.size(); ++i) {
    // The sign turns braking into a positive amount: a rate of -4 meets a limit of 3 as 4 >= 3.
    // The stored peak keeps its own sign, so braking peaks are negative.
    if (i < stretch.rate.size() && sign * stretch.rate[i] >= limit) {
      // The event is when the hard change began; its peak is the strongest change.
      if (run == 0) best.seconds = stretch.start + static_cast<double>(i) * SPEED_STEP_SECONDS;
      if (run == 0 || sign * stretch.rate[i] > sign * best.peak) best.peak = stretch.rate[i];
      ++run;
      continue;
    }
    if (run >= needed) out.push_back(best);
    run = 0;
  }
}

void speedSignals(const route::Route& route, Signals& out) {
  for (const std::vector<route::RoutePoint>& line : route.lines) {
    std::size_t from = 0;
    for (std::size_t i = 1; i <= line.size(); ++i) {
      if (i < line.size()) {
        const double step = line[i].seconds - line[i - 1].seconds;
        if (step >= 0 && step <= SPEED_GAP_SECONDS) continue;  // NaN too ends the stretch
      }
      if (i - from >= 2) out.stretches.push_back(rateOf(smoothedSpeeds(line, from, i), line[from].seconds));
      from = i;
    }
  }
}

// Relies on places being sorted by time, which signalsOf does; the binary search would pick wrong
// fixes otherwise.
void placeEvents(const Signals& signals, std::vector<Event>& events) {
  const auto& places = signals.places;
  for (Event& event : events) {
    // The kept fix nearest in time.
    const auto at = std::lower_bound(places.begin(), places.end(), event.seconds,
                                     [](const std::array<double, 3>& p, double t) { return p[0] < t; });
    const std::array<double, 3>* nearest = nullptr;
    // The nearest fix is either the first one not before the event or the one just before that. At
    // the beginning both are the same element, and the end is skipped, so an empty list leaves
    // nearest null.
    for (auto it : {at, at == places.begin() ? at : at - 1}) {
      if (it == places.end()) continue;
      if (!nearest || std::fabs((*it)[0] - event.seconds) < std::fabs((*nearest)[0] - event.seconds)) nearest = &*it;
    }
    // With fixes at 10 s and 13 s, an event at 11.2 s takes the first, 1.2 s away. An event with
    // no fix this near keeps an empty position.
    if (nearest && std::fabs((*nearest)[0] - event.seconds) <= POSITION_NEAR_SECONDS) {
      event.position = std::make_pair((*nearest)[1], (*nearest)[2]);
    }
  }
}

}  // namespace

Signals signalsOf(const route::Route& route) {
  Signals out;
  shockSignals(route, out);
  speedSignals(route, out);
  for (const auto& line : route.lines) {
    for (const route::RoutePoint& p : line) {
      if (std::isfinite(p.seconds)) out.places.push_back({p.seconds, p.longitude, p.latitude});
    }
  }
  std::sort(out.places.begin(), out.places.end());
  return out;
}

std::vector<Event> findEvents(const Signals& signals, const Thresholds& thresholds) {
  std::vector<Event> events;
  if (thresholds.shockOn) findShocks(signals, std::clamp(thresholds.shockG, SHOCK_G_MIN, SHOCK_G_MAX), events);
  for (const Signals::Stretch& stretch : signals.stretches) {
    // The absolute value lets a braking threshold be given as -3 or 3 with the same result.
    if (thresholds.brakingOn) findSpeedChanges(stretch, std::fabs(thresholds.brakingMps2), -1, Kind::Braking, events);
    if (thresholds.accelerationOn) {
      findSpeedChanges(stretch, std::fabs(thresholds.accelerationMps2), 1, Kind::Acceleration, events);
    }
  }
  // Events were appended by kind and stretch, not by time. Those with equal times keep that order,
  // a shock first.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.seconds < b.seconds; });
  placeEvents(signals, events);
  return events;
}

Detection detectEvents(const route::Route& route, const Thresholds& thresholds) {
  Signals signals = signalsOf(route);
  // Braced initialisers run left to right, so the search is over before gForce is moved out.
  return {findEvents(signals, thresholds), std::move(signals.gForce)};
}

Thresholds thresholdsFrom(const platform::Settings& settings) {
  Thresholds out;
  out.shockOn = settings.shock.on;
  out.shockG = settings.shock.threshold;
  out.brakingOn = settings.braking.on;
  out.brakingMps2 = settings.braking.threshold;
  out.accelerationOn = settings.acceleration.on;
  out.accelerationMps2 = settings.acceleration.threshold;
  return out;
}

// Each member's events count from its own start: one at 5 s in a member with offset 30 lands at 35
// s. The sort lets members come in any order or overlap.
std::vector<Event> inTripTime(const std::vector<std::pair<double, std::vector<Event>>>& members) {
  std::vector<Event> out;
  for (const auto& [offset, events] : members) {
    for (Event e : events) {
      e.seconds += offset;
      out.push_back(e);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.seconds < b.seconds; });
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

// Kind and unit are fixed words, so they go in without escaping. A position is written as
// longitude then latitude, or null when no fix was near enough.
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
