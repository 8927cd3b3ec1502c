#pragma once
#include <string>

#include "card/CardAccess.h"
#include "platform/PageBridge.h"

namespace q58::card {

// Bytes of one list read: the mark table's two card units.
inline constexpr size_t LIST_READ_SIZE = MARKTABLE_UNIT_COUNT * CARD_UNIT_SIZE;

// The card's list read: asks for the right to read the card, shows the loading indicator,
// copies the mark table, and writes the card's data units as the lists of PlayerConf.js
// (confPath), each with its card unit path (the chunk file's path, "?" and the unit
// number); then has the main thread ask the page to reload its list. A refused right ends
// it with nothing shown; a copy that never started ends it with the indicator shown and
// the page not told. Thread: the caller's (the connection queue); blocks for the whole
// read, the authentication dialog included.
void GetSDList(CardAccess& card, platform::PageBridge& bridge, const std::string& confPath);

// Logs "Thread Finished" and asks the page to reload its list. Thread: main.
void myThreadUpdateUI_List(platform::PageBridge& bridge);

}  // namespace q58::card
