#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "player/PageFile.h"
#include "player/PlaybackContext.h"

namespace q58::player {

// Frames found and read by their position in the file, for the readings that do not go
// through the file in order: the backward search for a group, one frame read whole, the
// next frame marker after a position, and a group decoded into the group cache. Each
// keeps the file's offset, and ends at the next page when playback stops or the direction
// leaves the reading that runs.
// Thread: the playback thread.
class GroupReader {
 public:
  explicit GroupReader(PlaybackContext& context) : c_(context) {}

  enum class FrameRead { Complete, Overlong, FileEnded, Interrupted };
  enum class Fill { Done, TooLarge, Interrupted, FileEnded };

  // Searches backwards, from the page before the file's offset (or, with `before`, from
  // the page holding that position, taking only markers before it), for the nearest
  // I-frame of the stream and the P-frames before reaching it. Ends no playback.
  SearchOutcome searchBack(PageFile& file, StreamId stream, FrameIndex& index,
                           const std::optional<FramePosition>& before);
  // Reads the frame whose marker begins at `at` into buffer; length: its bytes.
  FrameRead readFrameAt(PageFile& file, const FramePosition& at, PageKind wanted, std::span<std::uint8_t> buffer,
                        std::int32_t& length);
  // Decodes frames (a group from its key frame, in file order) into the cache, going on
  // from what the cache and the decoder hold already, and shows the last when showLast.
  // TooLarge, with nothing done, when the group does not fit the cache, unless
  // evenIfTooLarge: it is then decoded without keeping it.
  Fill fillGroup(PageFile& file, StreamId stream, const std::vector<FramePosition>& frames, bool showLast,
                 bool evenIfTooLarge = false);
  // The first frame marker of the stream after position `after` (a frame's own marker, or
  // {page start, -1} for anything from that page on). None at the end of the file, or when
  // more bytes than the longest frame pass without one.
  std::optional<FramePosition> nextFrameAfter(PageFile& file, StreamId stream, const FramePosition& after, bool& isKey);

 private:
  PlaybackContext& c_;
};

}  // namespace q58::player
