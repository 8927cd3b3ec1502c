#pragma once
// A data unit cut short: the camera writes a unit from its start, so after a power cut the
// pages behind the last one written may still hold an older recording from the card's
// last round. Such a unit ends at the first main page whose position sentence lies more
// than a minute before the one of the page before, in the same unit; playback, route and
// export all end there.
#include <cstdint>
#include <optional>
#include <string>

#include "player/PageFormat.h"
#include "telemetry/FixTime.h"

namespace q58::player {

// A step back in time larger than this ends the unit.
inline constexpr double UNIT_CUT_STEP_BACK_SECONDS = 60.0;

// Finds the cut while main pages go by in file order.
// Thread: one.
class UnitCutFinder {
 public:
  // firstPageOffset: the file offset of the file's first page (0 for the chunk file, the
  // lead-in for a recording file); units are counted from there.
  explicit UnitCutFinder(std::int64_t firstPageOffset) : firstPage_(firstPageOffset) {}
  // Sees a main page at fileOffset. False from the page that starts the cut on: that page
  // and all after it are to be left out.
  bool visit(std::int64_t fileOffset, const std::uint8_t* page);
  // The file offset of the page where the older content begins; none while there is none.
  std::optional<std::int64_t> cut() const { return cut_; }

 private:
  std::int64_t firstPage_;
  std::int64_t unit_ = -1;
  telemetry::FixClock clock_;
  double previous_ = 0;
  bool hasPrevious_ = false;
  std::optional<std::int64_t> cut_;
};

// The cut of the file at path, reading its main pages' sentences; none when the file has
// none or cannot be read.
std::optional<std::int64_t> findUnitCut(const std::string& path, FileKind kind);
// The same for an open file, read with its offset kept.
class PageFile;
std::optional<std::int64_t> findUnitCut(PageFile& file, FileKind kind);

}  // namespace q58::player
