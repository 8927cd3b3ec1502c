#include "card/CardList.h"

namespace q58::card {

void GetSDList(CardAccess&, platform::PageBridge&, const std::string&) {}

}  // namespace q58::card
