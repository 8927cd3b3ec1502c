#pragma once
#include "player/GroupReader.h"
#include "player/PageFile.h"
#include "player/PlaybackContext.h"

namespace q58::player {

struct SeekPoint;

// Seeks and frame steps: moves the reading to a seek's key frames and shows them when
// paused or in reverse, and takes the frame steps asked for while paused, each stream's
// next or previous picture decoded into the cache with its group. Either leaves where
// forward and reverse play go on from in the context.
// Thread: the playback thread.
class StepSeekReading {
 public:
  StepSeekReading(PlaybackContext& context, GroupReader& groups) : c_(context), groups_(groups) {}

  // As PlaybackEngine::seekTo. The forward reading's pipeline is the caller's to forget.
  void seekTo(PageFile& file, const SeekPoint& point);
  // As PlaybackEngine::seekToFrame.
  void seekToFrame(PageFile& file, const FramePosition& main, const std::optional<FramePosition>& sub);
  // As PlaybackEngine::stepFrames.
  void stepFrames(PageFile& file);
  // Shows the key frames of a seek that forward play has not shown yet (context's
  // seekUnshown), and leaves the file where the direction now asked for goes on from.
  void showSeekKeyFrames(PageFile& file);
  // Reads from the file's offset until the key frames awaited (context.mainKeyFrom and
  // subKeyFrom, the sub one only withSub) have been shown.
  void showKeyFrames(PageFile& file, bool withSub);
  // Shows the stream's next or previous picture (from the file's offset when it shows
  // none), decoding its group from the key frame; false when there is none in this
  // recording.
  bool stepStream(PageFile& file, StreamId stream, StepDirection direction);

 private:
  bool stepOne(PageFile& file, StreamId stream, StepDirection direction);

  PlaybackContext& c_;
  GroupReader& groups_;
};

}  // namespace q58::player
