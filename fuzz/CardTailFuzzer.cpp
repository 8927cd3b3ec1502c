// The finders of a card's damaged end: the unlisted units written after the newest listed
// recording (the card tail), and the cut inside a unit where an older recording of the
// card's last round shows through (the unit cut).
//
// Input: two bytes of settings, then page records as PageRecords.h reads them.
//   byte 0  how far before the first unit's first fix the newest listed recording ended,
//           in steps of 10 minutes (so that some units are taken and some are not)
//   byte 1  bits 0-2: pages per unit, 1 to 8; bits 3-7: a gap of that many pages between
//           the units the unit cut finder sees, so that its pages cross units' edges
//
// The card is a stand-in whose unit reads write those pages; a unit past the input's
// pages fails to read, as a card's end does.
//
// Checks: the tail is the run of units from the first unlisted one on, each first fix
// after the newest listed recording and within a day of it, and the file it looked
// through is gone; the unit cut lies on a page the finder saw, nothing is seen after it,
// and the reading of a written file finds the same cut as the finder over its pages.
#include <fcntl.h>
#include <unistd.h>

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

// Data unit k (from the first unlisted one) holds pages [k * perUnit, (k + 1) * perUnit).
class PagesCard final : public card::CardAccess {
 public:
  PagesCard(Config config, const std::vector<fuzz::Page>& pages, std::size_t perUnit, std::uint32_t firstUnit)
      : CardAccess(std::move(config)), pages_(pages), perUnit_(perUnit), firstUnit_(firstUnit) {}

  card::ReadOutcome readCardUnits(std::uint32_t, std::uint32_t) override { return card::ReadOutcome::Failed; }
  card::ReadOutcome readCardUnitsInto(std::uint32_t unit, std::uint32_t count, const std::string& into) override {
    check(count == 1 && unit >= firstUnit_, "the tail reads one unlisted unit at a time");
    const std::size_t from = (unit - firstUnit_) * perUnit_;
    if (from >= pages_.size()) return card::ReadOutcome::Failed;
    writePages(into, pages_, from, perUnit_);
    ++reads;
    return card::ReadOutcome::Succeeded;
  }
  std::size_t reads = 0;

 private:
  const std::vector<fuzz::Page>& pages_;
  std::size_t perUnit_;
  std::uint32_t firstUnit_;
};

void checkTail(const std::vector<fuzz::Page>& pages, std::size_t perUnit, std::uint8_t before) {
  const std::string chunk = (fuzz::scratchFolder() / "tmpVideo.sd").string();
  const std::string first = (fuzz::scratchFolder() / "first.sd").string();
  writePages(first, pages, 0, perUnit);
  const std::optional<double> firstFix = player::firstFixOfUnit(first);
  if (firstFix) check(std::isfinite(*firstFix), "a first fix is a time");
  const double base = firstFix && std::fabs(*firstFix) < 1e15 ? *firstFix : 1.4e9;
  const std::time_t newest = static_cast<std::time_t>(base) - static_cast<std::time_t>(before) * 600;

  card::CardAccess::Config config;
  config.devicePath = (fuzz::scratchFolder() / "no-card").string();
  config.chunkPath = chunk;
  constexpr std::uint32_t FIRST_UNLISTED = 30;
  PagesCard card(config, pages, perUnit, FIRST_UNLISTED);
  const std::vector<card::RecoveredUnit> tail = player::findCardTail(card, FIRST_UNLISTED, newest);
  check(tail.size() <= card::RECOVERED_MAX_UNITS, "the tail is bounded");
  check(tail.size() <= card.reads, "each recovered unit was read");
  for (std::size_t k = 0; k < tail.size(); ++k) {
    check(tail[k].unit == FIRST_UNLISTED + k, "the tail is the run of units after the listed ones");
    check(tail[k].firstFix > newest - 1 && tail[k].firstFix <= newest + 86400, "recovered within a day");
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
