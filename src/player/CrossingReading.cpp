#include "player/CrossingReading.h"

namespace q58::player {

void CrossingReading::showEdgeFrames(PageFile& file, Edge enteredAt) {
  const Reading was = c_.reading;
  c_.reading = Reading::Step;
  if (enteredAt == Edge::End && file.pagesStart() < c_.lowerBound) {
    // The recording before goes on into this one: the first picture of each stream, with
    // its group from the key frame before the edge.
    for (const StreamId stream : {StreamId::Main, StreamId::Sub}) {
      file.seek(c_.lowerBound);
      c_.shown[stream].reset();
      keyFrames_.stepStream(file, stream, StepDirection::Forward);
    }
  } else if (enteredAt == Edge::End) {
    // The first key frame of each stream.
    file.seek(c_.lowerBound);
    c_.mainKeyFrom = FramePosition{};
    c_.subKeyFrom = FramePosition{};
    keyFrames_.showKeyFrames(file, true);
  } else {
    // The last frame of each stream, with its group before it.
    const std::int64_t lastPage = file.pagesEnd() - static_cast<std::int64_t>(PAGE_SIZE);
    for (const StreamId stream : {StreamId::Main, StreamId::Sub}) {
      FrameIndex index;
      const FramePosition end{lastPage, static_cast<std::int32_t>(PAGE_DATA_SIZE)};
      if (lastPage < c_.lowerBound || groups_.searchBack(file, stream, index, end) != SearchOutcome::Found) continue;
      groups_.fillGroup(file, stream, inFileOrder(index), true, true);
    }
  }
  if (c_.shown.main) {
    file.seek(c_.shown.main->fileOffset + static_cast<std::int64_t>(PAGE_SIZE));
    c_.resumeAfterShown = true;
  }
  c_.reading = was;
}

}  // namespace q58::player
