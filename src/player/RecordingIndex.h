#pragma once
// Where every frame of a raw recording begins, found from its pages and record markers
// alone (nothing is decoded), so that the player knows the recording's length, the time
// of any page and the key frame at or before any time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player/PageFormat.h"
#include "player/PlaybackEngine.h"

namespace q58::player {

struct IndexedFrame {
  FramePosition position;  // the first byte of its marker
  bool key = false;        // an I-frame
};

// Where a forward reading starts to show the key frame at or before a time: the reading
// begins at startOffset, passes over each stream's frames before its key frame, and shows
// the main key frame (number mainNumber) first.
struct SeekPoint {
  std::int64_t startOffset = 0;
  std::int64_t mainNumber = 0;
  FramePosition mainKey;
  std::optional<FramePosition> subKey;  // none: the sub stream waits for its next key frame
};

// Thread: built on one thread, then read-only (any thread).
struct RecordingIndex {
  int frameRate = 0;                // the largest frame rate of the main pages
  std::vector<IndexedFrame> main;   // every main frame marker, in stream order
  std::vector<IndexedFrame> sub;
  // A unit cut short (player/UnitCut.h): the file offset of the first page of the older
  // recording behind the cut. The index ends before it, and so must every reading.
  std::optional<std::int64_t> cutOffset;

  // Seconds: main frames at the recording's frame rate; 0 while the rate is unknown.
  double duration() const;
  // Main frames whose marker begins before the page at fileOffset: the number of the
  // first frame a forward reading from there hands on.
  std::int64_t mainFramesBefore(std::int64_t fileOffset) const;
  // The number of the main frame whose marker begins at position.
  std::int64_t mainNumberOf(const FramePosition& position) const;
  // The key frame at or before seconds (the first key frame when none lies before);
  // none without a key frame or a frame rate.
  std::optional<SeekPoint> seekPoint(double seconds) const;
  // The number of the main frame at seconds, within the recording; none without frames
  // or a frame rate.
  std::optional<std::int64_t> frameAt(double seconds) const;
  // Whether a main key frame lies at or before frame number n.
  bool keyAtOrBefore(std::int64_t n) const;
};

// Reads every page of the file once, up to a unit's cut. pageVisitor (may be empty) sees
// each main page before the cut with its file offset, in file order. keepGoing is asked between pieces of the file; the
// scan ends early when it answers false. None when the file is no regular file or
// cannot be read.
using MainPageVisitor = std::function<void(std::int64_t fileOffset, const std::uint8_t* page)>;
std::optional<RecordingIndex> buildRecordingIndex(const std::string& path, FileKind kind,
                                                  const MainPageVisitor& pageVisitor = {},
                                                  const std::function<bool()>& keepGoing = {});

// Builds a recording's index on a thread of its own, so that playback shows its first
// pictures while the rest of the file is scanned. The scan ends early when keepGoing
// answers false; built runs on the index's thread once the scan has finished (with none
// when the file could not be read or the scan ended early).
// Thread: made and destroyed on one thread; ready() and wait() from any.
class IndexBuilder {
 public:
  using Built = std::function<void(const RecordingIndex* index, std::chrono::milliseconds took)>;
  // whenReady runs on the index's thread once ready() answers the index.
  IndexBuilder(std::string path, FileKind kind, std::function<bool()> keepGoing, Built built = {},
               std::function<void(const RecordingIndex&)> whenReady = {});
  ~IndexBuilder();  // waits for the scan to end
  IndexBuilder(const IndexBuilder&) = delete;
  IndexBuilder& operator=(const IndexBuilder&) = delete;

  // The index once built; none before, or when it could not be built.
  const RecordingIndex* ready() const;
  // Waits for the scan to end; then as ready().
  const RecordingIndex* wait();

 private:
  std::optional<RecordingIndex> index_;  // written by the index's thread before finished_
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

// What the page's timeline shows, published by the playback thread for the command
// server. Thread: written by the playback thread, read by any; each field whole.
struct PlaybackPosition {
  std::atomic<std::int64_t> frame{0};       // number of the main frame last handed on
  std::atomic<std::int64_t> frameCount{0};  // main frames of the recording
  std::atomic<int> frameRate{0};
  // A main picture shown before the index could number it, as its marker's file offset
  // plus its page offset (page starts are whole pages, so the sum names one position);
  // the index numbers it once built. Negative when none waits.
  std::atomic<std::int64_t> unnumbered{-1};
  // Publishes the number of the picture waiting for the index. Thread: any.
  void numberWaiting(const RecordingIndex& index);
};

}  // namespace q58::player
