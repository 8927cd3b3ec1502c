#pragma once
#include <string>

#include "card/CardAccess.h"
#include "platform/PageBridge.h"

namespace q58::card {

// The card's list read: asks for the right to read the card, copies the mark table, and
// writes the card's data units as the lists of PlayerConf.js, then asks the page to
// reload its list. Thread: the caller's (the connection queue).
void GetSDList(CardAccess& card, platform::PageBridge& bridge, const std::string& confPath);

}  // namespace q58::card
