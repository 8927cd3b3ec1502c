#pragma once
// Moments a driver wants to find again: shocks (a collision, a pothole), hard braking and
// hard acceleration, found in a recording's route and gyro samples. A pure function of
// what the route pass yields, so a trip's files are read once for its route and its
// events.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Settings.h"
#include "route/Route.h"

namespace q58::events {

enum class Kind { Shock, Braking, Acceleration };

struct Event {
  double seconds = 0;  // from the recording's start (or the trip's, once shifted)
  Kind kind = Kind::Shock;
  double peak = 0;  // g for shocks; m/s2 for braking (negative) and acceleration
  std::optional<std::pair<double, double>> position;  // longitude, latitude of the nearest kept fix
};

// What counts as an event. The limits a user may choose are clamped to these ranges.
struct Thresholds {
  bool shockOn = true;
  double shockG = 0.5;  // 0.1 to 2
  bool brakingOn = true;
  double brakingMps2 = 3.5;  // a deceleration at least this strong...
  bool accelerationOn = true;
  double accelerationMps2 = 3.0;
};
inline constexpr double SHOCK_G_MIN = 0.1;
inline constexpr double SHOCK_G_MAX = 2.0;

// The shock detector's view: the gyro samples are accelerations in g; a sample's change
// is the length of its difference from the running median of each axis over
// SHOCK_MEDIAN_SECONDS around it, which holds whatever way the camera is mounted.
// Peaks above the threshold closer than SHOCK_MERGE_SECONDS are one event, at the
// strongest.
inline constexpr double SHOCK_MEDIAN_SECONDS = 2.0;
inline constexpr double SHOCK_MERGE_SECONDS = 3.0;
// Samples further apart than GYRO_GAP_SECONDS, or a clock that steps back, begin a new
// run: no median looks across.
inline constexpr double GYRO_GAP_SECONDS = 5.0;
// Braking and acceleration: speeds of kept fixes, smoothed by a running median over
// SPEED_SMOOTH_SECONDS (a ramp passes unchanged, a lone wrong speed does not), then
// differentiated; the change must hold for SPEED_HOLD_SECONDS. A line break (lost fixes),
// a gap of more than SPEED_GAP_SECONDS between fixes or a time that steps back ends a
// stretch: nothing is read across it.
inline constexpr double SPEED_SMOOTH_SECONDS = 3.0;
inline constexpr double SPEED_HOLD_SECONDS = 1.0;
inline constexpr double SPEED_GAP_SECONDS = 3.0;
// Resolution of the G-force line.
inline constexpr double GFORCE_STEP_SECONDS = 0.1;

// What the detector derives from a route whatever the thresholds: the costly part (running
// medians), made once beside the route and kept with it; events are then a quick scan.
struct Signals {
  // Gyro samples whose change exceeds the lowest shock threshold: time, change in g.
  std::vector<std::pair<double, float>> shockCandidates;
  // Per stretch of fixes without a gap: the speed's change in m/s2 on a 0.1 s grid.
  struct Stretch {
    double start = 0;
    std::vector<double> rate;
  };
  std::vector<Stretch> stretches;
  // The change the shock detector sees, the largest in each GFORCE_STEP_SECONDS: time, g.
  std::vector<std::pair<double, float>> gForce;
  // Kept fixes: seconds, longitude, latitude, for the events' places.
  std::vector<std::array<double, 3>> places;
};

// A trip's signals come from its members' routes joined (route::joinRoutes): the medians
// and the smoothing then run across the members' edges as through any other moment.
Signals signalsOf(const route::Route& route);
// Events in time order.
std::vector<Event> findEvents(const Signals& signals, const Thresholds& thresholds);

struct Detection {
  std::vector<Event> events;  // in time order
  std::vector<std::pair<double, float>> gForce;
};
// Both steps at once.
Detection detectEvents(const route::Route& route, const Thresholds& thresholds);

// The thresholds of the user's settings.
Thresholds thresholdsFrom(const platform::Settings& settings);

// The events of a trip's members, each member's shifted by its offset (seconds of trip
// time before its first picture), in trip time order.
std::vector<Event> inTripTime(const std::vector<std::pair<double, std::vector<Event>>>& members);

const char* kindName(Kind kind);  // "shock", "braking", "acceleration"
const char* unitName(Kind kind);  // "g", "m/s2"

// [{"time": S, "kind": K, "peak": V, "unit": U, "position": [lon, lat] or null}, ...]
std::string eventsJson(const std::vector<Event>& events);

}  // namespace q58::events
