#pragma once
// The unlisted tail of a camera card: after a power cut the camera has written units whose
// mark table entries it never wrote. Such a unit holds stream pages from its start, and
// its first fix comes after the last fix of the last unit the table lists (within a day),
// and after the first fix of the recovered unit before it; the first unit that fails any
// of that (old content of the card's ring, an empty unit, a unit without a fix) ends the
// tail. Both times come from the pages' fixes, in UTC: the desktop's zone plays no part.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "card/CardAccess.h"
#include "card/CardList.h"

namespace q58::player {

// Pages read from the start of each unit the tail looks at: enough for the first main
// pages with a fix, a sixteenth of the unit.
inline constexpr std::size_t TAIL_LOOK_PAGES = 64;

// What the first pages of a unit tell: its first fix (seconds since 1970 UTC) and the
// serial index of its first page. None when the first page is no stream page or no main
// page among them carries a readable time.
struct UnitStart {
  double firstFix = 0;
  std::uint32_t firstSerial = 0;
};
std::optional<UnitStart> unitStartOf(const std::uint8_t* pages, std::size_t size);

// The last fix of a chunk file holding one unit before any cut (older content behind it
// is not the unit's); none when it has no readable fix.
std::optional<double> lastFixOfUnit(const std::string& chunkPath);

// Looks at the units after lastListed (at most card::RECOVERED_MAX_UNITS): the last listed
// one is copied once for its last fix, the others only for their first pages. Returns the
// units written after it; one whose first page's serial index goes on from the one before
// (a unit's worth of pages later) continues its drive. keepGoing, when given, is asked
// before each unit; false ends the look.
// Thread: the caller's (the list read's worker).
std::vector<card::RecoveredUnit> findCardTail(card::CardAccess& card, std::uint32_t lastListed,
                                              const std::function<bool()>& keepGoing = {});

}  // namespace q58::player
