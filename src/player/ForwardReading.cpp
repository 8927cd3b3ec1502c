#include "player/ForwardReading.h"

#include <algorithm>
#include <array>
#include <utility>

#include "player/RecordingIndex.h"

namespace q58::player {

namespace {
using Page = std::array<std::uint8_t, PAGE_SIZE>;
}  // namespace

bool ForwardReading::passedOver(StreamId stream, const FrameAssembler& frames) {
  std::optional<FramePosition>& upTo = c_.passUpTo[stream];
  if (!upTo) return false;
  if (!(*upTo < frames.frameStart())) return true;
  upTo.reset();
  return false;
}

void ForwardReading::play(PageFile& file) {
  c_.passUpTo = {};
  if (std::exchange(c_.resumeAfterShown, false) && c_.shown.main && !c_.awaitMainKey) {
    // Every frame after the pictures shown comes next, however many of them a pipeline
    // had decoded or a page held when the reading stopped.
    c_.passUpTo = c_.shown;
    if (c_.awaitSubKey) c_.passUpTo.sub.reset();
    std::int64_t from = c_.shown.main->fileOffset;
    if (c_.passUpTo.sub) from = std::min(from, c_.passUpTo.sub->fileOffset);
    file.seek(from);
  }
  if (c_.kind == FileKind::Recording && file.offset() < RECORDING_LEAD_IN) file.seek(RECORDING_LEAD_IN);
  c_.telemetry.reset();
  c_.t.steps = 0;  // steps asked for while paused and not taken lapse when play resumes
  // Frames an earlier reading left in the pipeline come out unshown, as primed ones do.
  pipelineFrames_.clear();
  priming_.prime(file);
  dropsSeen_ = {};
  c_.frameClock = c_.carriedClock.value_or(c_.clock.now());
  c_.carriedClock.reset();
  c_.largestFrameRate = 0;
  FrameAssembler mainFrames(StreamId::Main, MAIN_FRAME_BUFFER_SIZE);
  FrameAssembler subFrames(StreamId::Sub, SUB_FRAME_BUFFER_SIZE);
  Page page;
  // The number of the first frame this reading hands on, and how many it has handed on
  // since. A reading from the recording's start needs no index for it; any other waits
  // for the index being built, and publishes nothing until then.
  const std::int64_t readingStart = file.offset();
  std::optional<std::int64_t> firstNumber;
  if (c_.index == nullptr || readingStart <= c_.lowerBound) {
    firstNumber = 0;
  }
  std::int64_t handed = 0;
  // Beyond the end of the file come the first pages of the recording it goes on into,
  // when it does: they complete the frame of each stream that crosses the edge. A frame
  // whose marker lies beyond the edge is the next recording's; the stream is done there.
  PerStream<bool> done;
  const auto beyondEdge = [&](const FrameAssembler& frames) {
    return !(frames.frameStart() < FramePosition{file.pagesEnd(), 0});
  };
  const auto onMain = [&](const std::uint8_t* frame, std::int32_t length) {
    if (beyondEdge(mainFrames)) {
      done.main = true;
      return false;
    }
    // Frames dropped for their length count too: they are pictures of the recording.
    if (!firstNumber) {
      if (const RecordingIndex* index = c_.index->ready()) firstNumber = index->mainFramesBefore(readingStart);
    }
    const std::int64_t counted = handed++ + static_cast<std::int64_t>(mainFrames.droppedFrames());
    if (passedOver(StreamId::Main, mainFrames)) return true;
    if (c_.awaitMainKey) {
      if (!isAwaitedKey(mainFrames, c_.mainKeyFrom)) return true;
      c_.awaitMainKey = false;
    }
    const bool show = c_.t.forwordFPS.load() <= 0;
    if (c_.pipelined) {
      if (!show) countDown(c_.t.forwordFPS);
      return decodeMainPipelined(mainFrames, frame, length, show,
                                 firstNumber ? std::optional(*firstNumber + counted) : std::nullopt);
    }
    if (!show) {
      c_.frameClock = c_.clock.now();
    } else if (!c_.pace(Reading::Forward)) {
      return false;
    }
    decodeMainForward(mainFrames, frame, length, show);
    if (c_.seekUnshown && mainFrames.frameStart() == c_.mainKeyFrom) c_.seekUnshown.reset();
    if (firstNumber) c_.publishFrame(*firstNumber + counted);
    noteForwardDecode(StreamId::Main, mainFrames, show);
    if (!show) countDown(c_.t.forwordFPS);
    return true;
  };
  const auto onSub = [&](const std::uint8_t* frame, std::int32_t length) {
    if (beyondEdge(subFrames)) {
      done.sub = true;
      return false;
    }
    if (passedOver(StreamId::Sub, subFrames)) return true;
    if (c_.awaitSubKey) {
      if (!isAwaitedKey(subFrames, c_.subKeyFrom)) return true;
      c_.awaitSubKey = false;
    }
    const bool show = c_.t.forwordFPS.load() <= 0;
    if (c_.pipelined && !pipelineFrames_.empty()) {
      holdSubFrame(subFrames, frame, length, show);
      return true;
    }
    c_.frames.makeH264SubFrames(frame, length, show);
    noteForwardDecode(StreamId::Sub, subFrames, show);
    return true;
  };

  for (;;) {
    if (!c_.t.playVideo.load() || !c_.inReadingSet(Reading::Forward) || c_.t.seekPending()) {
      // Sub frames held for main pictures that are not shown now are not shown either; the
      // sub decoder stands at the last one it was handed, as its forward priming knows.
      for (; !heldSub_.empty(); heldSub_.pop_front()) spareSubBytes_.push_back(std::move(heldSub_.front().bytes));
      // A pause shows the picture pacing reached; play goes on with the frames after it.
      c_.resumeAfterShown =
          c_.t.playVideo.load() && !c_.t.seekPending() && c_.t.playDirect.load() == PlayDirection::Pause;
      return;
    }
    const std::int64_t pageStart = file.offset();
    const bool ownPage = pageStart < file.pagesEnd();
    if ((done.main && done.sub) || !file.readPage(page.data())) {
      // The end of the file completes the last frame of each stream.
      if ((!done.main && !mainFrames.finish(onMain)) || (!done.sub && !subFrames.finish(onSub))) continue;
      done.main = done.sub = true;
      if (c_.pipelined && !finishPipeline()) continue;
      releaseSubFrames(std::nullopt);
      c_.reachEdge(Edge::End, false);
      return;
    }
    const std::uint8_t* data = page.data();
    const PageKind pageKind = classifyPage(data);
    if ((pageKind == PageKind::Main && done.main) || (pageKind == PageKind::Sub && done.sub)) continue;
    switch (pageKind) {
      case PageKind::Main: {
        if (ownPage) c_.telemetry.update(subTableOf(data));
        c_.takeMainPage(data, PlayDirection::ForwardSkip, c_.t.forwordFPS, PlayDirection::Play);
        mainFrames.setPageStart(pageStart);
        mainFrames.scan(data, onMain);
        break;
      }
      case PageKind::Sub: {
        c_.takeSubPage(data);
        subFrames.setPageStart(pageStart);
        subFrames.scan(data, onSub);
        break;
      }
      case PageKind::Skipped: break;
    }
  }
}

// What the decoder now holds after the forward reading handed it a frame: a key frame
// starts a group, each frame after it continues the group unless a frame was dropped.
template <class Assembler>
void ForwardReading::noteForwardDecode(StreamId stream, const Assembler& assembler, bool shown) {
  noteForwardDecode(stream, assembler.frameStart(), assembler.kind() == FrameAssembler::RecordKind::IFrame,
                    assembler.droppedFrames(), shown);
}

void ForwardReading::noteForwardDecode(StreamId stream, const FramePosition& at, bool isKey, std::uint64_t dropped,
                                       bool shown) {
  if (isKey) {
    c_.lastDecoded[stream] = at;
  } else if (c_.lastDecoded[stream] && dropped == dropsSeen_[stream]) {
    c_.lastDecoded[stream] = at;
  } else {
    c_.lastDecoded[stream].reset();
  }
  dropsSeen_[stream] = dropped;
  if (shown) c_.shown[stream] = at;
}

// Forward play keeps the main pictures of the group it shows and of the group before in
// the cache, so that reverse play and steps back begin with pictures decoded already
// instead of decoding a group first. A group is kept from its key frame on, for as long
// as the decoder goes on from the frame kept last.
void ForwardReading::decodeMainForward(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length,
                                       bool show) {
  if (!c_.useCache) {
    c_.frames.makeH264MainFrames(frame, length, show);
    return;
  }
  const GroupCache::Group* group = forwardGroup_ ? c_.cache.group(StreamId::Main, *forwardGroup_) : nullptr;
  const bool continues = group != nullptr && !group->frames.empty() &&
                         c_.lastDecoded.main == group->frames.back().position &&
                         assembler.droppedFrames() == dropsSeen_.main;
  std::optional<KeptPicture> picture = c_.frames.makeH264FramesKeeping(StreamId::Main, frame, length, show);
  keepForward(assembler.frameStart(), assembler.kind() == FrameAssembler::RecordKind::IFrame, continues,
              std::move(picture));
}

// continues: the decoder went on from the last frame the kept group holds.
void ForwardReading::keepForward(const FramePosition& at, bool isKey, bool continues,
                                 std::optional<KeptPicture> picture) {
  if (!c_.useCache) return;
  if (isKey) {
    if (forwardGroupBefore_ && forwardGroupBefore_ != forwardGroup_)
      c_.cache.drop(StreamId::Main, *forwardGroupBefore_);
    forwardGroupBefore_ = forwardGroup_;
    forwardGroup_ = at;
    c_.cache.drop(StreamId::Main, at);  // kept again from its key frame on
  } else if (!continues || !forwardGroup_) {
    forwardGroup_.reset();
    return;
  }
  if (!c_.cache.append(StreamId::Main, *forwardGroup_, GroupCache::Frame{at, std::move(picture)}))
    forwardGroup_.reset();
}

// Hands the frame to the pipeline, then shows the pictures that came out: usually the
// frame before's, so that pacing waits while the pipeline decodes this one. False when
// pacing found playback stopped or turned.
bool ForwardReading::decodeMainPipelined(const FrameAssembler& assembler, const std::uint8_t* frame,
                                         std::int32_t length, bool show, std::optional<std::int64_t> number) {
  PipelinedFrame f;
  f.ticket = nextTicket_++;
  f.at = assembler.frameStart();
  f.isKey = assembler.kind() == FrameAssembler::RecordKind::IFrame;
  f.after = c_.pipelineDecoded;
  f.noDrops = assembler.droppedFrames() == dropsSeen_.main;
  f.show = show;
  f.number = number;
  if (f.isKey || (c_.pipelineDecoded && f.noDrops)) {
    c_.pipelineDecoded = f.at;
  } else {
    c_.pipelineDecoded.reset();
  }
  dropsSeen_.main = assembler.droppedFrames();
  pipelineFrames_.push_back(f);
  c_.pipelineOut.clear();
  c_.frames.decodeMainPipelined(frame, length, f.ticket, c_.pipelineOut);
  return showPipelined();
}

bool ForwardReading::showPipelined() {
  for (PipelinedPicture& out : c_.pipelineOut) {
    // Frames handed in before this picture's and still waiting gave none.
    while (!pipelineFrames_.empty() && pipelineFrames_.front().ticket < out.ticket) {
      if (!showPipelinedFrame(pipelineFrames_.front(), std::nullopt)) return false;
      pipelineFrames_.pop_front();
    }
    // Otherwise the picture of a primed frame, or of one an earlier reading handed in.
    if (!pipelineFrames_.empty() && pipelineFrames_.front().ticket == out.ticket) {
      if (!showPipelinedFrame(pipelineFrames_.front(), std::move(out.picture))) return false;
      pipelineFrames_.pop_front();
    }
  }
  return true;
}

// As the forward reading without the pipeline takes a frame: paced when shown, kept, its
// number published.
bool ForwardReading::showPipelinedFrame(const PipelinedFrame& f, std::optional<KeptPicture> picture) {
  if (!f.show) {
    c_.frameClock = c_.clock.now();
  } else if (!c_.pace(Reading::Forward)) {
    return false;
  }
  if (f.show && picture) c_.frames.showKeptPicture(StreamId::Main, *picture);
  if (c_.seekUnshown && f.at == c_.mainKeyFrom) c_.seekUnshown.reset();
  const GroupCache::Group* group = forwardGroup_ ? c_.cache.group(StreamId::Main, *forwardGroup_) : nullptr;
  const bool continues =
      f.after && f.noDrops && group != nullptr && !group->frames.empty() && group->frames.back().position == *f.after;
  keepForward(f.at, f.isKey, continues, std::move(picture));
  if (f.number) c_.publishFrame(*f.number);
  if (f.show) c_.shown.main = f.at;
  releaseSubFrames(f.ticket);
  return true;
}

// A sub frame read while main frames read before it are still in the pipeline waits for
// them, so that the two pictures keep the order the file gives them.
void ForwardReading::holdSubFrame(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length,
                                  bool show) {
  HeldSubFrame held;
  if (!spareSubBytes_.empty()) {
    held.bytes = std::move(spareSubBytes_.back());
    spareSubBytes_.pop_back();
  }
  held.bytes.assign(frame, frame + length);
  held.afterTicket = pipelineFrames_.back().ticket;
  held.at = assembler.frameStart();
  held.isKey = assembler.kind() == FrameAssembler::RecordKind::IFrame;
  held.dropped = assembler.droppedFrames();
  held.show = show;
  heldSub_.push_back(std::move(held));
}

// Hands on the held sub frames read before the main frame after ticket; all of them when
// the ticket is none.
void ForwardReading::releaseSubFrames(std::optional<std::uint64_t> ticket) {
  while (!heldSub_.empty() && (!ticket || heldSub_.front().afterTicket <= *ticket)) {
    HeldSubFrame& held = heldSub_.front();
    c_.frames.makeH264SubFrames(held.bytes.data(), static_cast<std::int32_t>(held.bytes.size()), held.show);
    noteForwardDecode(StreamId::Sub, held.at, held.isKey, held.dropped, held.show);
    spareSubBytes_.push_back(std::move(held.bytes));
    heldSub_.pop_front();
  }
}

// The file ended: the pictures still in the pipeline are shown, then it starts afresh.
// False when a command stopped it first: the pictures not shown come again when play goes
// on after the last one shown.
bool ForwardReading::finishPipeline() {
  c_.pipelineOut.clear();
  c_.frames.drainMainPipeline(c_.pipelineOut);
  c_.pipelineDecoded.reset();
  bool all = showPipelined();
  for (; all && !pipelineFrames_.empty(); pipelineFrames_.pop_front()) {
    all = showPipelinedFrame(pipelineFrames_.front(), std::nullopt);
  }
  pipelineFrames_.clear();
  if (all) releaseSubFrames(std::nullopt);
  return all;
}

}  // namespace q58::player
