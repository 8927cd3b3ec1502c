#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace q58::exporter {

// Cuts one elementary stream of a raw recording into its H.264 access units while the
// stream's data areas arrive page by page. Unlike the player's frame scan, which only has
// to feed a decoder, it hands on each access unit exactly as the camera encoded it:
//  - a time record (20 bytes) is removed whole, also when it runs across pages, and a
//    frame it interrupts goes on after it;
//  - zero bytes at a frame's end (what a byte stream may put between access units) are
//    dropped;
//  - the last frame of the stream, which no marker ends, is handed on by finish(), less
//    the 0xff fill of the stream's last page.
// Frames longer than MAX_FRAME_SIZE are damage, not pictures: they are dropped and counted.
// Thread: one at a time.
class StreamSplitter {
 public:
  static constexpr std::size_t MAX_FRAME_SIZE = 16u << 20;

  // frame: the access unit, from its 00 00 00 01 start code; key: it began with the
  // sequence parameter set (00 00 00 01 67). Returns false to stop the splitting.
  using FrameHandler = std::function<bool(std::span<const std::uint8_t> frame, bool key)>;

  explicit StreamSplitter(FrameHandler handler) : handler_(std::move(handler)) {}

  // The next piece of the stream (one page's data area). False once the handler stopped.
  bool append(const std::uint8_t* data, std::size_t size);
  // The stream has ended: hands on the frame still open.
  bool finish();

  std::uint64_t droppedFrames() const { return dropped_; }
  // A frame has begun that no marker has ended yet: the next piece may still end it.
  bool frameOpen() const { return kind_ == Kind::IFrame || kind_ == Kind::PFrame; }

 private:
  enum class Kind { None, IFrame, PFrame, Audio };
  bool process();
  bool emit(std::size_t end, bool atStreamEnd);

  FrameHandler handler_;
  std::vector<std::uint8_t> buf_;  // the open record from its marker; for None and Audio only a short tail
  std::size_t scanned_ = 0;        // positions of buf_ below this hold no marker start
  std::size_t skip_ = 0;           // bytes of a time record still to come in the next piece
  Kind kind_ = Kind::None;
  bool stopped_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace q58::exporter
