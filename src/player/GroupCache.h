#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "player/FrameDecoder.h"
#include "player/PageFormat.h"

namespace q58::player {

// Decoded pictures of groups (a key frame and the P-frames after it), per stream, so that
// reverse play and frame steps show a picture without decoding its group again. A group's
// pictures are kept in file order from its key frame on, as far as they have been
// decoded. The cache holds at most capBytes of pictures; when a new picture does not fit,
// the least recently used other groups go first, and a group that alone would pass the
// cap is not kept at all.
// Thread: the playback thread.
class GroupCache {
 public:
  explicit GroupCache(std::size_t capBytes) : cap_(capBytes) {}

  struct Frame {
    FramePosition position;
    std::optional<KeptPicture> picture;  // none: decoding the frame gave no picture
  };
  struct Group {
    StreamId stream;
    FramePosition keyFrame;
    std::vector<Frame> frames;  // key frame first, in file order
    std::size_t bytes = 0;
  };

  // The kept frame at position, none when it is not kept. Marks its group as used.
  const Frame* find(StreamId stream, const FramePosition& position);
  // The group of a key frame, none when nothing of it is kept.
  Group* group(StreamId stream, const FramePosition& keyFrame);

  // Appends the next frame of the group that starts at keyFrame (creating the group with
  // the key frame itself). False when it does not fit under the cap even with every other
  // group gone: the group is then dropped whole.
  bool append(StreamId stream, const FramePosition& keyFrame, Frame frame);
  // Whether a group of count pictures of the stream would fit, judged by the last picture
  // kept of that stream (true when none has been kept yet).
  bool wouldFit(StreamId stream, std::size_t count) const;

  void drop(StreamId stream, const FramePosition& keyFrame);
  void clear();

  // Memory of the last picture kept of the stream; 0 before the first.
  std::size_t pictureBytes(StreamId stream) const { return lastPictureBytes_[stream]; }
  std::size_t bytes() const { return bytes_; }
  std::size_t capBytes() const { return cap_; }
  std::size_t groupCount() const { return groups_.size(); }

 private:
  std::list<Group>::iterator locate(StreamId stream, const FramePosition& keyFrame);
  void touch(std::list<Group>::iterator group);

  std::size_t cap_;
  std::size_t bytes_ = 0;
  PerStream<std::size_t> lastPictureBytes_;
  std::list<Group> groups_;  // most recently used first
};

}  // namespace q58::player
