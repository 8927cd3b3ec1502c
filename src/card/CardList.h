#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/CardAccess.h"
#include "card/MarkTable.h"
#include "platform/PageBridge.h"

namespace q58::card {

// Bytes of one list read: the mark table's two card units.
inline constexpr size_t LIST_READ_SIZE = MARKTABLE_UNIT_COUNT * CARD_UNIT_SIZE;

// The card's list read: asks for the right to read the card, shows the loading indicator,
// copies the mark table, and writes the card's data units as the lists of PlayerConf.js
// (confPath), each with its card unit path (the chunk file's path, "?" and the unit
// number); then has the main thread ask the page to reload its list. A refused right ends
// it with nothing shown; a copy that never started ends it with the indicator shown and
// the page not told. A copy that failed part way (a card or image that ends inside the
// table, a read error) lists the slots it holds. Thread: a worker of the caller's (the
// player runs it on its list reader, never on the connection queue); blocks for the whole
// read, the authentication dialog included.
//
// tail, when given, looks at the data units after the last one the mark table lists
// (lastListed) and returns those the camera wrote after it without an entry: the last
// recordings before a power cut. They follow the listed elements, each labelled with the
// time of its first fix in the list's form; a unit that goes on with the drive of the one
// before it is not marked, so the two make one trip. The listed elements stay as they are.
struct RecoveredUnit {
  std::uint32_t unit = 0;
  std::time_t firstFix = 0;  // its first main page's fix, seconds since 1970 UTC
  bool startsDrive = true;   // false: its pages go on from the recovered unit before it
};
using TailFinder = std::function<std::vector<RecoveredUnit>(CardAccess& card, std::uint32_t lastListed)>;
inline constexpr std::uint32_t RECOVERED_MAX_UNITS = 64;
void GetSDList(CardAccess& card, platform::PageBridge& bridge, const std::string& confPath,
               const TailFinder& tail = {});

// One data unit of the card as the last list read listed it, kept for the trips: the list
// element's path and start mark, and the mark table entry's record times and serial
// indexes (which tell one recording of the unit from a later one over it).
struct CardUnit {
  std::string path;  // the card unit path: the chunk file's path, "?" and the unit
  std::uint32_t unit = 0;
  bool marked = false;
  std::time_t firstRecordTime = 0;
  std::time_t lastRecordTime = 0;
  Bytes4 firstSerial{};
  Bytes4 lastSerial{};
};
// The units of the last list read that listed any (empty before); replaced as a whole by
// every list read that wrote the list. Thread: any.
std::shared_ptr<const std::vector<CardUnit>> listedCardUnits();
void setListedCardUnits(std::vector<CardUnit> units);

// Logs "Thread Finished" and asks the page to reload its list. Thread: main.
void myThreadUpdateUI_List(platform::PageBridge& bridge);

}  // namespace q58::card
