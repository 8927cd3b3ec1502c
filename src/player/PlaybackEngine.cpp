/*
 * Each turn reads the transport's direction and hands the file to one reading, which works on it
 * until it returns. The readings are joined through the one PlaybackContext: where play resumes, a
 * seek not yet shown and an edge reached pass from one to the next there. Seeks go to the step and
 * seek reading, but only after the forward reading has dropped its pipeline state.
 */
#include "player/PlaybackEngine.h"

namespace q58::player {

// Members are built in the order the class declares them, and each reading takes ones declared
// before it, so context_ has to stay first and crossing_ after stepSeek_.
PlaybackEngine::PlaybackEngine(Config config, FileKind kind)
    : context_(config.transport, config.frames, config.telemetry, config.clock, config.index, config.position,
               config.groupCacheBytes, kind),
      groups_(context_),
      priming_(context_, groups_),
      forward_(context_, priming_),
      reverse_(context_, groups_),
      stepSeek_(context_, groups_),
      crossing_(context_, groups_, stepSeek_) {}

// The direction is loaded once, so a command arriving mid-turn cannot split the choice; it counts
// from the next turn.
void PlaybackEngine::readOnce(PageFile& file) {
  const PlayDirection direction = context_.t.playDirect.load();
  const bool forward = direction == PlayDirection::Play || direction == PlayDirection::ForwardSkip;
  // A seek is taken before what was asked after it: its key frame is shown first.
  if (!forward && context_.seekUnshown) {
    forward_.forgetPipeline();
    stepSeek_.showSeekKeyFrames(file);
  }
  if (direction == PlayDirection::BackwardSkip || direction == PlayDirection::Reverse) {
    backtrackVideo(file);
  } else if (direction == PlayDirection::Play || direction == PlayDirection::ForwardSkip) {
    playVideo(file);
  } else if (context_.t.steps.load() != 0) {
    // Steps are a signed sum: one forward and one back before this check give 0, and the turn just
    // sleeps.
    stepFrames(file);
  } else {
    // Without this wait, a loop calling readOnce would spin while paused.
    context_.clock.sleepFor(PAUSE_POLL);
  }
}

void PlaybackEngine::playVideo(PageFile& file) { forward_.play(file); }

void PlaybackEngine::backtrackVideo(PageFile& file) { reverse_.play(file); }

SearchOutcome PlaybackEngine::findFrameOffset(PageFile& file, StreamId withType, FrameIndex& andFrameData,
                                              const std::optional<FramePosition>& before) {
  return reverse_.findFrameOffset(file, withType, andFrameData, before);
}

void PlaybackEngine::loadPreFrameWithFileTmp(PageFile& file, FrameIndex& startFrameDictionary,
                                             std::span<std::uint8_t> tmpData, StreamId stream) {
  reverse_.loadPreFrameWithFileTmp(file, startFrameDictionary, tmpData, stream);
}

void PlaybackEngine::seekTo(PageFile& file, const SeekPoint& point) {
  // What the pipeline held is no reference for the pictures after the jump.
  forward_.forgetPipeline();
  stepSeek_.seekTo(file, point);
}

void PlaybackEngine::seekToFrame(PageFile& file, const FramePosition& main, const std::optional<FramePosition>& sub) {
  // As in seekTo, this comes before the jump is decoded.
  forward_.forgetPipeline();
  stepSeek_.seekToFrame(file, main, sub);
}

void PlaybackEngine::stepFrames(PageFile& file) { stepSeek_.stepFrames(file); }

void PlaybackEngine::showEdgeFrames(PageFile& file, Edge enteredAt) { crossing_.showEdgeFrames(file, enteredAt); }

}  // namespace q58::player
