/*
 * Finds a raw recording's frame rate and start time in a single pass over its pages. The page
 * callback fills in the result while the index is being built, and the stop condition ends the
 * pass once a fix is found. The index then turns the fix's page offset into a frame number, which
 * the start time is reckoned back from.
 */
#include "exporter/Overview.h"

#include <algorithm>
#include <string>

#include "player/PageFormat.h"
#include "player/RecordingIndex.h"

namespace q58::exporter {

Overview overviewOf(const RecordingFile& file, std::optional<double> recordedAt, const std::function<bool()>& keepGoing) {
  Overview o;
  std::optional<std::int64_t> fixPage;
  const player::FileKind kind =
      file.kind() == RecordingKind::Chunk ? player::FileKind::Chunk : player::FileKind::Recording;
  const std::optional<player::RecordingIndex> index = player::buildRecordingIndex(
      file.path(), kind,
      [&](std::int64_t offset, const std::uint8_t* page) {
        if (fixPage) return;
        if (!o.hasMainPages) {
          o.hasMainPages = true;
          // A rate of zero or less keeps the default, so the divisions by frameRate below are
          // never by zero.
          if (player::frameRateOf(page) > 0) o.frameRate = player::frameRateOf(page);
        }
        if (const auto sentence = sentenceOf(player::subTableOf(page))) {
          if (auto fix = parseFix(*sentence)) {
            o.firstFix = fix;
            fixPage = offset;
          }
        }
      },
      [&] { return !fixPage && (!keepGoing || keepGoing()); });
  // Asked before index is looked at, so that a cancelled pass is not reported as an unreadable
  // file.
  if (keepGoing && !keepGoing()) throw ExportError("export cancelled", true);
  if (!index) throw ExportError("cannot read " + file.path());
  if (!o.hasMainPages) throw ExportError(file.path() + ": damaged recording (no pages of the front camera)");
  if (o.firstFix) {
    // Counting to the end of the fix's page and taking one off gives the zero-based number of the
    // last frame begun there. With 46 frames counted, that is frame 45, and at 30 frames a second
    // the start lies 1500 ms before the fix.
    const std::int64_t frame = std::max<std::int64_t>(
        0, index->mainFramesBefore(*fixPage + static_cast<std::int64_t>(player::PAGE_SIZE)) - 1);
    o.startMs = o.firstFix->utcSeconds * 1000 + o.firstFix->utcMillis - frame * 1000 / o.frameRate;
  } else if (recordedAt && std::isfinite(*recordedAt)) {
    o.startMs = std::llround(*recordedAt * 1000.0);
  } else {
    // Without a fix the whole file was read: the index counts its pictures.
    const auto frames = static_cast<std::int64_t>(index->main.size());
    o.startMs = file.modificationTime() * 1000 - frames * 1000 / o.frameRate;
  }
  return o;
}

}  // namespace q58::exporter
