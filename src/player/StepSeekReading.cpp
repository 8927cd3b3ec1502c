#include "player/StepSeekReading.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "player/FrameAssembler.h"
#include "player/RecordingIndex.h"

namespace q58::player {

namespace {
using Page = std::array<std::uint8_t, PAGE_SIZE>;
}  // namespace

void StepSeekReading::seekTo(PageFile& file, const SeekPoint& point) {
  // The pictures before the jump are no reference for those after it.
  c_.frames.flushFrames(StreamId::Main, false);
  c_.frames.flushFrames(StreamId::Sub, false);
  c_.lastDecoded = {};
  c_.frames.flushMainPipeline();
  c_.pipelineDecoded.reset();
  file.seek(point.startOffset);
  c_.resumeAfterShown = false;
  c_.awaitMainKey = true;
  c_.awaitSubKey = true;
  // A page can hold the end of the group before as well, with its key frame: the reading
  // from the page passes over every key frame that begins before the chosen one.
  c_.mainKeyFrom = point.mainKey;
  c_.subKeyFrom = point.subKey.value_or(FramePosition{});
  c_.seekUnshown = point.startOffset;
  c_.seekUnshownWithSub = point.subKey.has_value();
  const PlayDirection direction = c_.t.playDirect.load();
  // A forward reading shows it as its first picture, and publishes its number then: the
  // position stays the picture's.
  if (direction == PlayDirection::Play || direction == PlayDirection::ForwardSkip) return;
  c_.publishFrame(point.mainNumber);
  showSeekKeyFrames(file);
}

void StepSeekReading::seekToFrame(PageFile& file, const FramePosition& main, const std::optional<FramePosition>& sub) {
  c_.frames.flushFrames(StreamId::Main, false);
  c_.frames.flushFrames(StreamId::Sub, false);
  c_.lastDecoded = {};
  c_.frames.flushMainPipeline();
  c_.pipelineDecoded.reset();
  c_.resumeAfterShown = false;
  c_.awaitMainKey = false;
  c_.awaitSubKey = false;
  c_.seekUnshown.reset();
  const PlayDirection direction = c_.t.playDirect.load();
  const Reading was = c_.reading;
  c_.reading = direction == PlayDirection::Pause                                            ? Reading::Step
               : direction == PlayDirection::Play || direction == PlayDirection::ForwardSkip ? Reading::Forward
                                                                                              : Reading::Reverse;
  // Each picture with its group, from the key frame before it (perhaps in the recording
  // before this one).
  for (const auto& [stream, at] : {std::pair{StreamId::Main, std::optional(main)}, std::pair{StreamId::Sub, sub}}) {
    c_.shown[stream].reset();
    if (!at) continue;
    FrameIndex index;
    if (groups_.searchBack(file, stream, index, at) != SearchOutcome::Found) continue;
    std::vector<FramePosition> frames = inFileOrder(index);
    frames.push_back(*at);
    groups_.fillGroup(file, stream, frames, true, true);
  }
  c_.reading = was;
  if (c_.shown.main) {
    // Play goes on from the frames after it, reverse play from the page after it.
    file.seek(c_.shown.main->fileOffset + static_cast<std::int64_t>(PAGE_SIZE));
    c_.resumeAfterShown = true;
  }
}

void StepSeekReading::showSeekKeyFrames(PageFile& file) {
  if (!c_.seekUnshown) return;
  const std::int64_t start = *c_.seekUnshown;
  c_.seekUnshown.reset();
  // Forward play may have read on from the start meanwhile.
  file.seek(start);
  showKeyFrames(file, c_.seekUnshownWithSub);
  if (c_.t.playDirect.load() == PlayDirection::Pause) {
    // Play after the pause starts at the key frame again; steps go on from it.
    file.seek(start);
    c_.awaitMainKey = true;
    c_.awaitSubKey = true;
  } else {
    // Reverse play goes on from the frames before the key frame.
    file.seek(c_.mainKeyFrom.fileOffset + static_cast<std::int64_t>(PAGE_SIZE));
  }
}

void StepSeekReading::showKeyFrames(PageFile& file, bool withSub) {
  // A key frame is handed on when the next record begins; a few pages hold that.
  constexpr int PAGE_LIMIT = 512;
  FrameAssembler mainFrames(StreamId::Main, MAIN_FRAME_BUFFER_SIZE);
  FrameAssembler subFrames(StreamId::Sub, SUB_FRAME_BUFFER_SIZE);
  bool mainShown = false;
  bool subShown = !withSub;
  // The sub-tables of the last main pages read, by page offset: a key frame may have
  // begun a few pages before the page that completes it.
  std::deque<std::pair<std::int64_t, std::array<std::uint8_t, SUBTABLE_SIZE>>> mainTables;
  Page page;
  for (int pages = 0; pages < PAGE_LIMIT && !(mainShown && subShown) && c_.t.playVideo.load(); ++pages) {
    const std::int64_t pageStart = file.offset();
    if (!file.readPage(page.data())) break;
    const std::uint8_t* data = page.data();
    switch (classifyPage(data)) {
      case PageKind::Main:
        c_.takeMainPage(data, std::nullopt, c_.t.forwordFPS, PlayDirection::Play);  // sizes only: no skip is taken here
        if (mainTables.size() == 8) mainTables.pop_front();
        mainTables.emplace_back(pageStart, std::array<std::uint8_t, SUBTABLE_SIZE>{});
        std::copy_n(subTableOf(data), SUBTABLE_SIZE, mainTables.back().second.begin());
        mainFrames.setPageStart(pageStart);
        mainFrames.scan(data, [&](const std::uint8_t* frame, std::int32_t length) {
          if (mainShown || !isAwaitedKey(mainFrames, c_.mainKeyFrom)) return true;
          // The panel shows the fix of the page the key frame begins in, not the one
          // forward play read last before the jump.
          for (const auto& [offset, table] : mainTables) {
            if (offset == mainFrames.frameStart().fileOffset) c_.telemetry.update(table.data());
          }
          c_.frames.makeH264MainFrames(frame, length, false);
          c_.frames.flushFrames(StreamId::Main, true);
          c_.noteShown(StreamId::Main, mainFrames.frameStart());
          mainShown = true;
          return true;
        });
        break;
      case PageKind::Sub:
        c_.takeSubPage(data);
        subFrames.setPageStart(pageStart);
        subFrames.scan(data, [&](const std::uint8_t* frame, std::int32_t length) {
          if (subShown || !isAwaitedKey(subFrames, c_.subKeyFrom)) return true;
          c_.frames.makeH264SubFrames(frame, length, false);
          c_.frames.flushFrames(StreamId::Sub, true);
          c_.noteShown(StreamId::Sub, subFrames.frameStart());
          subShown = true;
          return true;
        });
        break;
      case PageKind::Skipped: break;
    }
  }
  c_.awaitMainKey = false;
  c_.awaitSubKey = false;
}

bool StepSeekReading::stepStream(PageFile& file, StreamId stream, StepDirection direction) {
  const Reading was = c_.reading;
  c_.reading = Reading::Step;
  const bool moved = stepOne(file, stream, direction);
  c_.reading = was;
  return moved;
}

bool StepSeekReading::stepOne(PageFile& file, StreamId stream, StepDirection direction) {
  std::vector<FramePosition> frames;
  FrameIndex index;
  if (direction == StepDirection::Forward) {
    bool isKey = false;
    const FramePosition from = c_.shown[stream].value_or(FramePosition{file.offset(), -1});
    const std::optional<FramePosition> next = groups_.nextFrameAfter(file, stream, from, isKey);
    // A frame beyond the end is the next recording's to show.
    if (!next || !(*next < FramePosition{file.pagesEnd(), 0})) return false;
    if (!isKey) {
      // The frames of its group before it: decoded already when the decoder stands there.
      if (groups_.searchBack(file, stream, index, next) != SearchOutcome::Found) return false;
      frames = inFileOrder(index);
    }
    frames.push_back(*next);
  } else {
    if (!c_.shown[stream]) return false;
    // The frame before the one shown, and its group up to it; none before the first.
    if (groups_.searchBack(file, stream, index, c_.shown[stream]) != SearchOutcome::Found) return false;
    frames = inFileOrder(index);
    // One before the first page is the recording before's to show.
    if (frames.back() < FramePosition{c_.lowerBound, 0}) return false;
  }
  const std::optional<FramePosition> before = c_.shown[stream];
  groups_.fillGroup(file, stream, frames, true, true);
  return c_.shown[stream] != before;
}

void StepSeekReading::stepFrames(PageFile& file) {
  c_.reading = Reading::Step;
  while (c_.stillWanted()) {
    std::int32_t pending = c_.t.steps.load();
    if (pending == 0) break;
    const std::int32_t one = pending > 0 ? 1 : -1;
    if (!c_.t.steps.compare_exchange_strong(pending, pending - one)) continue;
    const StepDirection direction = one > 0 ? StepDirection::Forward : StepDirection::Back;
    const bool moved = stepOne(file, StreamId::Main, direction);
    stepOne(file, StreamId::Sub, direction);
    if (moved) {
      // Reverse play goes on from the page after the picture shown, play from the frame
      // after it.
      file.seek(c_.shown.main->fileOffset + static_cast<std::int64_t>(PAGE_SIZE));
      c_.resumeAfterShown = true;
    } else if (c_.stillWanted()) {
      // Past the last or the first picture: the step is the recording beyond's to take.
      c_.reachEdge(direction == StepDirection::Forward ? Edge::End : Edge::Start, true);
      if (c_.edge.edge != Edge::None) break;
    }
  }
  c_.reading = Reading::Reverse;
}

}  // namespace q58::player
