#include "player/CardTail.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/Log.h"
#include "player/PageFile.h"
#include "player/PageFormat.h"
#include "player/UnitCut.h"
#include "telemetry/FixTime.h"

namespace q58::player {
namespace {

constexpr double RECOVERED_WITHIN_SECONDS = telemetry::SECONDS_PER_DAY;

// The fix of a main page, mended by the clock of its unit; NaN when it has none.
double fixOfMainPage(const std::uint8_t* page, telemetry::FixClock& clock) {
  const std::optional<std::string_view> sentence = positionSentenceOf(page);
  if (!sentence) return NAN;
  return clock.mend(telemetry::sentenceField(*sentence, 9), telemetry::sentenceField(*sentence, 1));
}

// The page's serial index: four bytes, the camera's page counter, most significant first.
std::uint32_t serialOf(const std::uint8_t* page) {
  const std::uint8_t* b = subTableOf(page) + subtable::SERIAL_INDEX;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

std::optional<UnitStart> unitStartOf(const std::uint8_t* pages, std::size_t size) {
  // The camera writes a unit from its start: an empty or foreign first page is no
  // recording.
  if (size < PAGE_SIZE || classifyPage(pages) == PageKind::Skipped) return std::nullopt;
  telemetry::FixClock clock;
  for (std::size_t at = 0; at + PAGE_SIZE <= size; at += PAGE_SIZE) {
    const std::uint8_t* page = pages + at;
    if (classifyPage(page) != PageKind::Main) continue;
    const double fix = fixOfMainPage(page, clock);
    if (std::isfinite(fix)) return UnitStart{fix, serialOf(pages)};
  }
  return std::nullopt;
}

std::optional<double> lastFixOfUnit(const std::string& chunkPath) {
  PageFile file;
  if (!file.open(chunkPath)) return std::nullopt;
  std::vector<std::uint8_t> page(PAGE_SIZE);
  telemetry::FixClock clock;
  UnitCutFinder cut(0);
  std::optional<double> last;
  for (std::int64_t offset = 0; file.readPage(page.data()); offset += static_cast<std::int64_t>(PAGE_SIZE)) {
    if (classifyPage(page.data()) != PageKind::Main) continue;
    if (!cut.visit(offset, page.data())) break;  // older content from here on
    const double fix = fixOfMainPage(page.data(), clock);
    if (std::isfinite(fix)) last = fix;
  }
  return last;
}

std::vector<card::RecoveredUnit> findCardTail(card::CardAccess& card, std::uint32_t lastListed,
                                              const std::function<bool()>& keepGoing) {
  std::vector<card::RecoveredUnit> found;
  if (lastListed < card::FIRST_DATA_UNIT) return found;  // data units only
  // The last listed unit is looked at in a file of its own: the chunk file keeps what the
  // list read left in it (the mark table's units), as a list read always does.
  const std::string looked = card.config().chunkPath + ".tail";
  std::optional<double> listedEnd;
  if (card.readCardUnitsInto(lastListed, 1, looked) == card::ReadOutcome::Succeeded) listedEnd = lastFixOfUnit(looked);
  std::error_code ignored;
  std::filesystem::remove(looked, ignored);
  if (!listedEnd) {
    log::system("Unit {}, the last listed, has no fix: no unit after it is recovered", lastListed);
    return found;
  }

  std::vector<std::uint8_t> head;
  std::optional<UnitStart> previous;
  for (std::uint32_t unit = lastListed + 1; unit <= lastListed + card::RECOVERED_MAX_UNITS; ++unit) {
    if (keepGoing && !keepGoing()) break;
    if (card.readCardUnitStart(unit, TAIL_LOOK_PAGES * PAGE_SIZE, head) != card::ReadOutcome::Succeeded) break;
    const std::optional<UnitStart> start = unitStartOf(head.data(), head.size());
    if (!start || start->firstFix <= *listedEnd || start->firstFix > *listedEnd + RECOVERED_WITHIN_SECONDS) break;
    if (previous && start->firstFix <= previous->firstFix) break;
    const bool continues =
        previous && start->firstSerial == previous->firstSerial + static_cast<std::uint32_t>(PAGES_PER_UNIT);
    found.push_back({unit, static_cast<std::time_t>(std::floor(start->firstFix)), !continues});
    previous = start;
  }
  log::system("Units after the listed ones: {} recovered", found.size());
  return found;
}

}  // namespace q58::player
