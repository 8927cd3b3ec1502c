// The finders of a card's damaged end: the unlisted units written after the newest listed
// recording (the card tail), and the cut inside a unit where an older recording of the
// card's last round shows through (the unit cut).
//
// Input: two bytes of settings, then page records as PageRecords.h reads them.
//   byte 0  bit 0: the unit looks read only their first pages' worth short (a card that
//           ends inside a look); the other bits are unused
//   byte 1  bits 0-2: pages per unit, 1 to 8; bits 3-7: a gap of that many pages between
//           the units the unit cut finder sees, so that its pages cross units' edges
//
// The card is a stand-in whose unit reads write those pages; a unit past the input's
// pages fails to read, as a card's end does.
//
// The first unit of pages is the last listed one; the units after it are the unlisted ones.
//
// Checks: the tail is the run of units right after the listed one, each first fix after
// the listed unit's last fix and within a day of it, later than the one before, and the
// file it looked through is gone; the unit cut lies on a page the finder saw, nothing is seen after it,
// and the reading of a written file finds the same cut as the finder over its pages.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "PageRecords.h"
#include "card/CardAccess.h"
#include "platform/Log.h"
#include "player/CardTail.h"
#include "player/PageFormat.h"
#include "player/UnitCut.h"

namespace {

using namespace q58;
using fuzz::check;

void writePages(const std::string& path, const std::vector<fuzz::Page>& pages, std::size_t from, std::size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "the unit is written");
  for (std::size_t i = 0; i < n && from + i < pages.size(); ++i)
    check(::pwrite(fd, pages[from + i].data(), player::PAGE_SIZE, static_cast<off_t>(i * player::PAGE_SIZE)) ==
              static_cast<ssize_t>(player::PAGE_SIZE),
          "pwrite");
  ::close(fd);
}

// Data unit firstUnit + k holds pages [k * perUnit, (k + 1) * perUnit).
class PagesCard final : public card::CardAccess {
 public:
  PagesCard(Config config, const std::vector<fuzz::Page>& pages, std::size_t perUnit, std::uint32_t firstUnit,
            bool shortLooks)
      : CardAccess(std::move(config)), pages_(pages), perUnit_(perUnit), firstUnit_(firstUnit), shortLooks_(shortLooks) {}

  card::ReadOutcome readCardUnits(std::uint32_t, std::uint32_t) override { return card::ReadOutcome::Failed; }
  card::ReadOutcome readCardUnitsInto(std::uint32_t unit, std::uint32_t count, const std::string& into) override {
    check(count == 1 && unit == firstUnit_, "only the last listed unit is copied whole");
    writePages(into, pages_, 0, perUnit_);
    return card::ReadOutcome::Succeeded;
  }
  card::ReadOutcome readCardUnitStart(std::uint32_t unit, std::size_t size, std::vector<std::uint8_t>& bytes) override {
    check(unit > firstUnit_, "the look is at the units after the listed one");
    check(size <= player::PAGE_SIZE * player::PAGES_PER_UNIT, "a look is at most a unit");
    const std::size_t from = (unit - firstUnit_) * perUnit_;
    if (from >= pages_.size()) return card::ReadOutcome::Failed;
    if (shortLooks_) return card::ReadOutcome::Failed;
    bytes.assign(size, 0);
    for (std::size_t i = 0; i < perUnit_ && from + i < pages_.size() && (i + 1) * player::PAGE_SIZE <= size; ++i)
      std::copy(pages_[from + i].begin(), pages_[from + i].end(), bytes.begin() + static_cast<std::ptrdiff_t>(i * player::PAGE_SIZE));
    ++looks;
    return card::ReadOutcome::Succeeded;
  }
  std::size_t looks = 0;

 private:
  const std::vector<fuzz::Page>& pages_;
  std::size_t perUnit_;
  std::uint32_t firstUnit_;
  bool shortLooks_;
};

void checkTail(const std::vector<fuzz::Page>& pages, std::size_t perUnit, std::uint8_t flags) {
  const std::string chunk = (fuzz::scratchFolder() / "tmpVideo.sd").string();
  const std::string listed = (fuzz::scratchFolder() / "listed.sd").string();
  writePages(listed, pages, 0, perUnit);
  const std::optional<double> listedEnd = player::lastFixOfUnit(listed);
  if (listedEnd) check(std::isfinite(*listedEnd), "a last fix is a time");

  card::CardAccess::Config config;
  config.devicePath = (fuzz::scratchFolder() / "no-card").string();
  config.chunkPath = chunk;
  constexpr std::uint32_t LAST_LISTED = 29;
  PagesCard card(config, pages, perUnit, LAST_LISTED, (flags & 1) != 0);
  const std::vector<card::RecoveredUnit> tail = player::findCardTail(card, LAST_LISTED);
  check(tail.size() <= card::RECOVERED_MAX_UNITS, "the tail is bounded");
  check(tail.size() <= card.looks, "each recovered unit was looked at");
  check(tail.empty() || listedEnd, "nothing is recovered after a listed unit without a fix");
  for (std::size_t k = 0; k < tail.size(); ++k) {
    check(tail[k].unit == LAST_LISTED + 1 + k, "the tail is the run of units after the listed one");
    check(static_cast<double>(tail[k].firstFix) >= std::floor(*listedEnd) &&
              static_cast<double>(tail[k].firstFix) <= *listedEnd + 86400,
          "recovered within a day after the listed unit's end");
    if (k > 0) check(tail[k].firstFix >= tail[k - 1].firstFix, "each recovered unit begins after the one before");
  }
  check(!std::filesystem::exists(chunk + ".tail"), "the looked-through file is gone");
}

void checkCut(const std::vector<fuzz::Page>& pages, std::size_t perUnit, std::size_t gap) {
  // Pages at consecutive offsets of a chunk file, as the readers see them...
  const std::string path = (fuzz::scratchFolder() / "tmpVideo-cut.sd").string();
  writePages(path, pages, 0, pages.size());
  player::UnitCutFinder plain(0);
  std::optional<std::int64_t> seen;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (player::classifyPage(pages[i].data()) != player::PageKind::Main) continue;
    const std::int64_t offset = static_cast<std::int64_t>(i * player::PAGE_SIZE);
    if (!plain.visit(offset, pages[i].data())) {
      seen = offset;
      check(!plain.visit(offset + static_cast<std::int64_t>(player::PAGE_SIZE), pages[i].data()),
            "nothing is seen after the cut");
      break;
    }
  }
  check(plain.cut() == seen, "the cut is the page that started it");
  check(player::findUnitCut(path, player::FileKind::Chunk) == plain.cut(), "the file's cut is the finder's");

  // ...and spread over units, whose edges restart the comparison.
  player::UnitCutFinder spread(player::RECORDING_LEAD_IN);
  const std::int64_t unitBytes = static_cast<std::int64_t>(player::PAGE_SIZE * player::PAGES_PER_UNIT);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::size_t unit = i / perUnit, within = i % perUnit;
    const std::int64_t offset = player::RECORDING_LEAD_IN + static_cast<std::int64_t>(unit) * unitBytes +
                                static_cast<std::int64_t>((within * (gap + 1)) % player::PAGES_PER_UNIT) *
                                    static_cast<std::int64_t>(player::PAGE_SIZE);
    if (!spread.visit(offset, pages[i].data())) {
      check(spread.cut() == offset, "the cut is the page that started it");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  log::Capture quiet;
  fuzz::InputReader in(data, size);
  const std::uint8_t before = in.byte();
  const std::uint8_t layout = in.byte();
  const std::size_t perUnit = 1 + (layout & 7);
  const std::vector<fuzz::Page> pages = fuzz::readPages(in);
  checkTail(pages, perUnit, before);
  checkCut(pages, perUnit, layout >> 3);
  return 0;
}
