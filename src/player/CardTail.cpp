#include "player/CardTail.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/Log.h"
#include "player/PageFile.h"
#include "player/PageFormat.h"
#include "telemetry/FixTime.h"

namespace q58::player {
namespace {

constexpr double RECOVERED_WITHIN_SECONDS = 86400.0;

}  // namespace

std::optional<double> firstFixOfUnit(const std::string& chunkPath) {
  PageFile file;
  if (!file.open(chunkPath)) return std::nullopt;
  std::vector<std::uint8_t> page(PAGE_SIZE);
  // The camera writes a unit from its start: an empty or foreign first page is no
  // recording.
  if (!file.readPage(page.data()) || classifyPage(page.data()) == PageKind::Skipped) return std::nullopt;
  telemetry::FixClock clock;
  for (std::size_t n = 0; n < PAGES_PER_UNIT; ++n) {
    if (n > 0 && !file.readPage(page.data())) break;
    if (classifyPage(page.data()) != PageKind::Main) continue;
    const std::uint8_t* table = subTableOf(page.data());
    if (table[subtable::POSITION_FLAG] == 0) continue;
    const std::uint8_t* field = table + subtable::POSITION;
    const void* zero = std::memchr(field, 0, subtable::POSITION_SIZE);
    if (!zero) continue;
    const std::string_view text(reinterpret_cast<const char*>(field),
                                static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field));
    const std::size_t at = text.find("$GPRMC,");
    if (at == std::string_view::npos) continue;
    const double seconds =
        clock.mend(telemetry::sentenceField(text.substr(at), 9), telemetry::sentenceField(text.substr(at), 1));
    if (std::isfinite(seconds)) return seconds;
  }
  return std::nullopt;
}

std::vector<card::RecoveredUnit> findCardTail(card::CardAccess& card, std::uint32_t firstUnlisted,
                                              std::time_t newestListed) {
  std::vector<card::RecoveredUnit> found;
  if (firstUnlisted < card::FIRST_DATA_UNIT) return found;  // data units only
  // The units are looked at in a file of their own: the chunk file keeps what the list
  // read left in it (the mark table's units), as a list read always does.
  const std::string looked = card.config().chunkPath + ".tail";
  for (std::uint32_t unit = firstUnlisted; unit < firstUnlisted + card::RECOVERED_MAX_UNITS; ++unit) {
    if (card.readCardUnitsInto(unit, 1, looked) != card::ReadOutcome::Succeeded) break;
    const std::optional<double> first = firstFixOfUnit(looked);
    const double newest = static_cast<double>(newestListed);
    if (!first || *first <= newest || *first > newest + RECOVERED_WITHIN_SECONDS) break;
    found.push_back({unit, static_cast<std::time_t>(*first)});
  }
  std::error_code ignored;
  std::filesystem::remove(looked, ignored);
  log::system("Units after the listed ones: {} recovered", found.size());
  return found;
}

}  // namespace q58::player
