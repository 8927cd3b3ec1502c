#pragma once
#include <vector>

#include "player/GroupReader.h"
#include "player/PageFile.h"
#include "player/PlaybackContext.h"

namespace q58::player {

// Makes the decoders ready for forward play. Forward play resumes wherever reverse play,
// frame steps or a pause left the file, and its first frame of each stream is usually a
// P-frame whose reference pictures the decoder no longer holds; priming decodes that
// frame's group up to the frame before it, unseen.
// Thread: the playback thread.
class ForwardPriming {
 public:
  ForwardPriming(PlaybackContext& context, GroupReader& groups) : c_(context), groups_(groups) {}

  // Primes each stream for a forward reading from the file's offset (or from the frames
  // after context.passUpTo). The file's offset is kept.
  void prime(PageFile& file);

 private:
  bool primeGroup(PageFile& file, StreamId stream, const std::vector<FramePosition>& frames);

  PlaybackContext& c_;
  GroupReader& groups_;
};

}  // namespace q58::player
