#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace q58::exporter {

// One H.264 stream copied into an MP4 file by libavformat's mp4 muxer, with the index
// moved to the front (faststart) so players can start before the whole file has arrived.
// Access units arrive in the camera's byte-stream form; the muxer turns them into the
// file's length-prefixed form. Frame i is shown at i / frameRate seconds and lasts one
// frame, the last one included.
// Thread: one at a time.
class Mp4Writer {
 public:
  struct Settings {
    int frameRate = 30;
    std::string creationTime;  // ISO 8601 UTC, e.g. "2014-05-01T16:30:00.000000Z"; empty: none
  };

  // Nothing is written until the first frame, which must be a key frame: the picture size
  // and the parameter sets come from it. Errors throw ExportError naming shownAs (the
  // file's final name when path is a temporary one).
  Mp4Writer(std::string path, std::string shownAs, Settings settings);
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  void write(std::span<const std::uint8_t> frame, bool key);
  // Writes the index and closes the file.
  void finish();

  std::int64_t frames() const { return frames_; }
  int width() const;
  int height() const;

 private:
  struct Impl;
  void open(std::span<const std::uint8_t> keyFrame);
  [[noreturn]] void fail(const std::string& what, int error);

  std::string path_;
  std::string shownAs_;
  Settings settings_;
  std::unique_ptr<Impl> impl_;
  std::int64_t frames_ = 0;
};

}  // namespace q58::exporter
