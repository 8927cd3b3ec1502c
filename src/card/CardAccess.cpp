#include "card/CardAccess.h"

namespace q58::card {

CardAccess::CardAccess(Config config) : config_(std::move(config)) {}

bool CardAccess::authorizeCardAccess() { return false; }

ReadOutcome CardAccess::readCardUnits(std::uint32_t, std::uint32_t) { return ReadOutcome::NotStarted; }

}  // namespace q58::card
