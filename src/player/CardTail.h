#pragma once
// The unlisted tail of a camera card: after a power cut the camera has written units whose
// mark table entries it never wrote. Such a unit holds stream pages from its start, and
// its first fix comes after the newest listed recording ended (within a day); the first
// unit that fails either (old content of the card's ring, or an empty unit) ends the tail.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "card/CardAccess.h"
#include "card/CardList.h"

namespace q58::player {

// The first main page's fix of a chunk file holding one unit, seconds since 1970 UTC;
// none when its first page is no stream page or no main page carries a readable time.
std::optional<double> firstFixOfUnit(const std::string& chunkPath);

// Reads the units from firstUnlisted on (at most card::RECOVERED_MAX_UNITS), one at a
// time through the card's data-unit reads, and returns those written after newestListed.
// Thread: the caller's (the list read's).
std::vector<card::RecoveredUnit> findCardTail(card::CardAccess& card, std::uint32_t firstUnlisted,
                                              std::time_t newestListed);

}  // namespace q58::player
