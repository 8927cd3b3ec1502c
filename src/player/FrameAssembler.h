#pragma once
#include <cstdint>
#include <vector>

#include "player/PageFormat.h"

namespace q58::player {

// Assembles the frames of one stream while its pages are read forwards. A frame runs from
// its own marker to the next frame or audio marker; time records inside it leave their
// three leading zero bytes, which the decoder accepts. Audio records and bytes before the
// first frame marker are never stored. A frame longer than the buffer is dropped and
// counted in the log; nothing is written beyond the buffer.
// Thread: the one reading the pages (the playback thread); one instance per reading.
class FrameAssembler {
 public:
  enum class RecordKind { None, IFrame, PFrame, Audio };

  FrameAssembler(StreamId stream, std::size_t capacity);

  // Where the page scanned next starts in the file, so that frameStart() can tell where
  // frames begin. Optional.
  void setPageStart(std::int64_t start) {
    previousPageStart_ = pageStart_;
    pageStart_ = start;
  }
  // Inside consume: where the marker of the frame handed on begins.
  FramePosition frameStart() const { return frameStart_; }

  // Forward scan of one page's data area (PAGE_DATA_SIZE bytes). consume(frame, length)
  // is called for every completed frame and must use the bytes before it returns; it
  // returns false to end the scan at once (the result is then false).
  template <class Consume>
  bool scan(const std::uint8_t* data, Consume&& consume) {
    for (std::size_t p = 0; p < PAGE_DATA_SIZE; ++p) {
      windows_.pushBack(data[p]);
      const Marker marker = windows_.matchForward();
      if (marker == Marker::Pts) {
        p += PTS_RECORD_SIZE - 4;  // with the loop's step: the byte at p and 16 more
        continue;
      }
      if (marker != Marker::None) {
        if (length_ > 0) {
          // Less the marker bytes stored before the marker was recognised.
          const std::int64_t frameLength = length_ - (marker == Marker::Audio ? 3 : 4);
          if (frameLength > static_cast<std::int64_t>(buffer_.size())) {
            dropOverlongFrame();
          } else if (!consume(static_cast<const std::uint8_t*>(buffer_.data()), static_cast<std::int32_t>(frameLength))) {
            return false;
          }
        }
        startRecord(marker);
        if (marker != Marker::Audio) frameStart_ = markerStart(p);
      }
      if (kind_ == RecordKind::IFrame || kind_ == RecordKind::PFrame) store(data[p]);
    }
    return true;
  }

  // At the end of the file: hands on the frame still being assembled, which the end of
  // the last page ends, less the page's fill after it. False when consume ended the scan.
  template <class Consume>
  bool finish(Consume&& consume) {
    const bool frame = kind_ == RecordKind::IFrame || kind_ == RecordKind::PFrame;
    const std::int64_t held = length_;
    kind_ = RecordKind::None;
    length_ = 0;
    windows_.fill(0xff);
    // The first five bytes are the frame's own marker: nothing follows it.
    if (!frame || held <= 5) return true;
    if (held > static_cast<std::int64_t>(buffer_.size())) {
      dropOverlongFrame();
      return true;
    }
    const std::int64_t frameLength = withoutPageFill(buffer_.data(), held);
    return consume(static_cast<const std::uint8_t*>(buffer_.data()), static_cast<std::int32_t>(frameLength));
  }

  RecordKind kind() const { return kind_; }
  // Bytes of the record so far; only the first capacity() of them are held.
  std::int64_t length() const { return length_; }
  const std::uint8_t* buffer() const { return buffer_.data(); }
  std::size_t capacity() const { return buffer_.size(); }
  std::uint64_t droppedFrames() const { return dropped_; }

 private:
  void startRecord(Marker marker);
  void store(std::uint8_t byte) {
    if (static_cast<std::uint64_t>(length_) < buffer_.size()) buffer_[static_cast<std::size_t>(length_)] = byte;
    ++length_;
  }
  void dropOverlongFrame();
  // The marker recognised at position p began four bytes earlier, perhaps in the
  // stream's previous page.
  FramePosition markerStart(std::size_t p) const {
    if (p >= 4) return FramePosition{pageStart_, static_cast<std::int32_t>(p - 4)};
    return FramePosition{previousPageStart_, static_cast<std::int32_t>(PAGE_DATA_SIZE - (4 - p))};
  }

  StreamId stream_;
  MarkerWindows windows_;
  RecordKind kind_ = RecordKind::None;
  std::vector<std::uint8_t> buffer_;
  std::int64_t length_ = 0;
  std::uint64_t dropped_ = 0;
  std::int64_t pageStart_ = 0;
  std::int64_t previousPageStart_ = 0;
  FramePosition frameStart_;
};

}  // namespace q58::player
