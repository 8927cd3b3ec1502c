#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "exporter/ExportError.h"
#include "platform/UniqueFd.h"

namespace q58::exporter {

// The space kept at the front of an MP4 file is too small for its index: the file is
// unusable, and an export writes it again without keeping space.
class IndexSpaceTooSmall : public ExportError {
 public:
  using ExportError::ExportError;
};

// An access unit in the byte-stream form (start codes before the NAL units) appended to
// out in the MP4 file's form (each NAL unit after its length, four bytes big-endian), cut
// where libavformat's muxer cuts it.
void appendLengthPrefixed(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out);

// One H.264 stream copied into an MP4 file by libavformat's mp4 muxer, with the index at
// the front so players can start before the whole file has arrived. Access units arrive
// in the camera's byte-stream form and go into the file's length-prefixed form as they
// are taken. Frame i is shown at i / frameRate seconds and lasts one frame, the last one
// included.
// The muxer and the file's writes run on a thread of the writer's own, a few MiB of
// frames behind the caller: the kernel's copy is about half of an export's work, and the
// caller goes on reading the recording meanwhile.
// Thread: one caller at a time.
class Mp4Writer {
 public:
  struct Settings {
    int frameRate = 30;
    std::string creationTime;  // ISO 8601 UTC, e.g. "2014-05-01T16:30:00.000000Z"; empty: none
    // The most frames the file will hold, asked on the muxing thread before the file's
    // first byte (it may wait until they are counted): the index is then written into
    // space kept for it at the front. Without it (or 0) the index goes to the end, and
    // the muxer's faststart moves every picture behind it in a second pass.
    std::function<std::int64_t()> expectedFrames;
    // Asked on the caller's thread now and then while it waits for the muxing thread;
    // false ends the wait with ExportError (cancelled).
    std::function<bool()> keepWaiting;
  };

  // Bytes that hold the index of a file of `frames` frames, whatever their sizes and key
  // frames, with parameter sets of parameterSetBytes: more than the muxer ever writes.
  static std::int64_t indexSpaceFor(std::int64_t frames, std::size_t parameterSetBytes);

  // file: a new, empty file open for writing (OutputFile::takeDescriptor). Nothing is
  // written until the first frame, which must be a key frame: the picture size and the
  // parameter sets come from it. Errors throw ExportError naming shownAs (the file's
  // final name); an error of the muxing thread comes with the next call.
  Mp4Writer(platform::UniqueFd file, std::string shownAs, Settings settings);
  ~Mp4Writer();  // an unfinished file is left as it is, for its owner to remove
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Takes a copy of the frame; frames before the first key frame are passed over.
  void write(std::span<const std::uint8_t> frame, bool key);
  // Writes the index and closes the file. Throws IndexSpaceTooSmall, before the index is
  // written, when more frames came than expectedFrames left room for.
  void finish();

  std::int64_t frames() const { return frames_; }  // frames taken so far

 private:
  // What the muxer needs to know of the stream, from its first key frame.
  struct StreamFormat {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> configuration;  // the avcC record
  };
  class Muxer;
  struct Queue;
  StreamFormat formatOf(std::span<const std::uint8_t> keyFrame) const;
  void submit();  // hands the open batch to the muxing thread, waiting while the queue is full
  void waitOnCaller(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
  void run();

  platform::UniqueFd file_;  // until the muxing thread opens the muxer over it
  std::string shownAs_;
  Settings settings_;
  StreamFormat format_;  // set before the first frame is queued
  std::unique_ptr<Queue> queue_;
  std::unique_ptr<Muxer> muxer_;  // the muxing thread's
  std::int64_t frames_ = 0;
};

}  // namespace q58::exporter
