#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "player/GroupReader.h"
#include "player/PageFile.h"
#include "player/PlaybackContext.h"

namespace q58::player {

// Reverse play: scans the file backwards page by page, and shows each frame it meets from
// the group cache, decoding its group from the key frame into the cache when the cache
// does not hold it (or rebuilding the one picture alone when the group does not fit).
// While pacing waits it searches for the group before the one shown and decodes it ahead.
// A backward skip passes over a second's worth of frames unseen.
// Thread: the playback thread.
class ReverseReading : private PacingWork {
 public:
  ReverseReading(PlaybackContext& context, GroupReader& groups) : c_(context), groups_(groups) {}

  // Reads from the page before the file's offset until the direction leaves reverse play,
  // playback stops, a seek is asked for, or the start (an edge) is reached. Sets playVideo
  // false when the start of the recording is reached or no earlier I-frame exists.
  void play(PageFile& file);

  // The backward search of PlaybackEngine::findFrameOffset: as GroupReader::searchBack,
  // and no I-frame found reaches the start.
  SearchOutcome findFrameOffset(PageFile& file, StreamId withType, FrameIndex& andFrameData,
                                const std::optional<FramePosition>& before = std::nullopt);

  // Rebuilds the latest P-frame of the index (or its I-frame when no P-frame is left) by
  // decoding the group from its I-frame, as PlaybackEngine::loadPreFrameWithFileTmp says.
  void loadPreFrameWithFileTmp(PageFile& file, FrameIndex& startFrameDictionary, std::span<std::uint8_t> tmpData,
                               StreamId stream);

 private:
  struct ReverseState;
  struct Prefetch {
    std::optional<FramePosition> forKey;  // the key frame of the group being shown
    SearchOutcome outcome = SearchOutcome::Interrupted;
    FrameIndex previous;  // the group before it
  };

  void showPFrame(PageFile& file, StreamId stream, FrameIndex& index, std::span<std::uint8_t> scratch);
  bool doOne(PlaybackClock::Duration remaining) override;
  bool paceBack();
  bool scanReverse(PageFile& file, const std::uint8_t* page, std::int64_t pageStart, StreamId stream,
                   ReverseState& state, FrameIndex& index);

  PlaybackContext& c_;
  GroupReader& groups_;
  // While reverse play runs: its file and indexes, for decoding ahead during pacing.
  PageFile* reverseFile_ = nullptr;
  PerStream<FrameIndex*> reverseIndex_;
  PerStream<Prefetch> prefetch_;
};

}  // namespace q58::player
