/*
 * Walks a recording's main pages in file order and reports the first whose fix time falls back too
 * far within its unit. The finder carries its state from page to page, so pages must reach it in
 * ascending offset.
 */
#include "player/UnitCut.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "player/PageFile.h"

namespace q58::player {

bool UnitCutFinder::visit(std::int64_t fileOffset, const std::uint8_t* page) {
  if (cut_) return false;
  const std::int64_t unit = (fileOffset - firstPage_) / static_cast<std::int64_t>(PAGE_SIZE * PAGES_PER_UNIT);
  // unit_ starts at -1, so the first page resets too.
  if (unit != unit_) {
    // Each unit is compared within itself: the next unit may rightly begin anywhere.
    unit_ = unit;
    clock_ = telemetry::FixClock();
    hasPrevious_ = false;
  }
  const std::optional<std::string_view> sentence = positionSentenceOf(page);
  if (!sentence) return true;
  const double seconds = clock_.mend(telemetry::sentenceField(*sentence, 9), telemetry::sentenceField(*sentence, 1));
  // previous_ stays, so the next timed page is compared across this one.
  if (std::isnan(seconds)) return true;
  // After 1000 s, 940 passes and becomes the new reference; 939 cuts.
  if (hasPrevious_ && seconds < previous_ - UNIT_CUT_STEP_BACK_SECONDS) {
    cut_ = fileOffset;
    return false;
  }
  previous_ = seconds;
  hasPrevious_ = true;
  return true;
}

std::optional<std::int64_t> findUnitCut(const std::string& path, FileKind kind) {
  PageFile file;
  if (!file.open(path)) return std::nullopt;
  return findUnitCut(file, kind);
}

std::optional<std::int64_t> findUnitCut(PageFile& file, FileKind kind) {
  const std::int64_t remembered = file.offset();
  const std::int64_t first = firstPageOffset(kind);
  const std::int64_t end = file.pagesEnd();
  file.seek(first);
  UnitCutFinder finder(first);
  std::vector<std::uint8_t> page(PAGE_SIZE);
  // A failed read ends the search like the last page does.
  for (std::int64_t offset = first; offset < end && file.readPage(page.data()); offset += static_cast<std::int64_t>(PAGE_SIZE)) {
    if (classifyPage(page.data()) != PageKind::Main) continue;
    if (!finder.visit(offset, page.data())) break;
  }
  file.seek(remembered);
  return finder.cut();
}

}  // namespace q58::player
