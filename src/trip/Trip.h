#pragma once
// A trip: the recordings of one drive played as one. The lists group recordings under the
// start mark "+ " (a card's units from one recording start to the next; files that follow
// one another); the trip holding a recording is its list's group around it. Trip time runs
// from the first member's first picture across every member in order.
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace q58::trip {

struct Member {
  std::string path;       // as the lists give it (a card unit path keeps its "?" and unit)
  double offset = 0;      // seconds of trip time before the member's first picture
  double duration = 0;    // seconds of its pictures
  bool estimated = true;  // duration not yet read from the pictures
};

// Thread: a value; whoever holds it.
struct Trip {
  double start = NAN;  // seconds since 1970 UTC of the first picture; NaN while unknown
  std::vector<Member> members;

  double duration() const;
  // The member index of path; none when it is no member.
  std::optional<std::size_t> indexOf(const std::string& path) const;

  // Where trip time seconds falls: the member holding it and the seconds into that member.
  // A time on a boundary belongs to the later member; times past the end fall in the last
  // member at its end, times before 0 at the first picture. None without members.
  struct Place {
    std::size_t member = 0;
    double seconds = 0;
  };
  std::optional<Place> placeOf(double seconds) const;

  // Lays the members end to end from their durations.
  void layOut();
};

// The bounds [first, end) of the group around index in a list's display labels: from the
// last label at or before index that begins with "+" (the list's first entry when none
// does) up to the next label that begins with "+". index must lie in the list.
std::pair<std::size_t, std::size_t> groupAround(const std::vector<std::string>& display, std::size_t index);

// The trip's answer to the page: {"start": "<ISO 8601 UTC>"|null, "duration": S,
// "members": [{"path": "...", "offset": S, "duration": S, "estimated": bool}, ...]}.
std::string tripJson(const Trip& trip);

}  // namespace q58::trip
