#pragma once
#include "player/GroupReader.h"
#include "player/PageFile.h"
#include "player/PlaybackContext.h"
#include "player/StepSeekReading.h"

namespace q58::player {

// The engine's side of crossing from one trip member into the next: the readings stop at
// an edge a neighbour goes on from (PlaybackContext::reachEdge), and the member entered
// across it while paused shows its first or last pictures here, so that play then goes
// on after them. TripMembers has the files' side.
// Thread: the playback thread.
class CrossingReading {
 public:
  CrossingReading(PlaybackContext& context, GroupReader& groups, StepSeekReading& keyFrames)
      : c_(context), groups_(groups), keyFrames_(keyFrames) {}

  // As PlaybackEngine::showEdgeFrames.
  void showEdgeFrames(PageFile& file, Edge enteredAt);

 private:
  PlaybackContext& c_;
  GroupReader& groups_;
  StepSeekReading& keyFrames_;
};

}  // namespace q58::player
