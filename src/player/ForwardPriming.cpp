#include "player/ForwardPriming.h"

#include <algorithm>

#include "platform/Log.h"

namespace q58::player {

// Each stream's group is decoded up to the frame before that one first, unseen, unless
// the decoder stands there already; a stream that waits for a key frame needs nothing.
void ForwardPriming::prime(PageFile& file) {
  const Reading was = c_.reading;
  c_.reading = Reading::Forward;
  for (const StreamId stream : {StreamId::Main, StreamId::Sub}) {
    if (stream == StreamId::Main ? c_.awaitMainKey : c_.awaitSubKey) {
      c_.forwardDecoded(stream).reset();
      continue;
    }
    bool isKey = false;
    const std::optional<FramePosition> first =
        groups_.nextFrameAfter(file, stream, c_.passUpTo[stream].value_or(FramePosition{file.offset(), -1}), isKey);
    if (!first || isKey) continue;  // a key frame refers to nothing before it
    FrameIndex group;
    if (groups_.searchBack(file, stream, group, first) != SearchOutcome::Found ||
        !primeGroup(file, stream, inFileOrder(group))) {
      c_.forwardDecoded(stream).reset();  // decoded as it comes, as without a reference
    }
  }
  c_.reading = was;
}

// Decodes frames (a group's key frame and P-frames in file order) for the reference
// pictures they leave, going on after the last one decoded when it is among them. True
// when the decoder then holds the last of them.
bool ForwardPriming::primeGroup(PageFile& file, StreamId stream, const std::vector<FramePosition>& frames) {
  std::size_t from = 0;
  if (c_.forwardDecoded(stream)) {
    const auto at = std::find(frames.begin(), frames.end(), *c_.forwardDecoded(stream));
    if (at != frames.end()) from = static_cast<std::size_t>(at - frames.begin()) + 1;
  }
  const std::int64_t remembered = file.offset();
  const std::span<std::uint8_t> buffer(c_.scratch.data(), frameBufferSize(stream));
  bool complete = true;
  for (std::size_t i = from; i < frames.size(); ++i) {
    std::int32_t length = 0;
    const GroupReader::FrameRead read = groups_.readFrameAt(file, frames[i], kindOf(stream), buffer, length);
    if (read == GroupReader::FrameRead::FileEnded || read == GroupReader::FrameRead::Interrupted) {
      complete = false;
      break;
    }
    if (read == GroupReader::FrameRead::Overlong) {
      log::system("{} frame longer than {} bytes dropped before forward play", streamName(stream), buffer.size());
    } else {
      if (c_.pipelined && stream == StreamId::Main) {
        // Its picture comes out with no ticket forward play waits for.
        c_.pipelineOut.clear();
        c_.frames.decodeMainPipelined(buffer.data(), length, 0, c_.pipelineOut);
      } else {
        c_.frames.primeH264Frame(stream, buffer.data(), length);
      }
    }
    c_.forwardDecoded(stream) = frames[i];
  }
  file.seek(remembered);
  return complete;
}

}  // namespace q58::player
