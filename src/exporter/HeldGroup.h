#pragma once
// The frames of one stream that come before a range's first frame: one group of pictures
// at a time (from its key frame), until it is known whether the range starts in it. What
// a recording puts between two key frames is not up to the exporter, so the group's bytes
// are bounded: a group larger than the bound cannot be held, and the export says so.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "exporter/ExportError.h"
#include "platform/TimeValue.h"

namespace q58::exporter {

// 256 MiB is minutes of the camera's pictures: far more than any group it records.
inline constexpr std::size_t MAX_HELD_GROUP_BYTES = 256u << 20;

// The number of the frame shown at `seconds`, and the number of frames before `seconds`
// (the first frame a range ending there leaves out). Times are clamped first, so that the
// numbers always fit.
inline std::int64_t frameAt(double seconds, int frameRate) {
  return static_cast<std::int64_t>(std::floor(platform::clampSeconds(seconds) * frameRate + 1e-6));
}
inline std::int64_t framesBefore(double seconds, int frameRate) {
  return static_cast<std::int64_t>(std::ceil(platform::clampSeconds(seconds) * frameRate - 1e-6));
}

// Thread: one at a time.
class HeldGroup {
 public:
  explicit HeldGroup(std::size_t limitBytes = MAX_HELD_GROUP_BYTES) : limit_(limitBytes) {}

  // A frame before the range: a key frame starts a new group, the frames after it join
  // it, frames before the first key frame are no use. Throws ExportError when the group
  // grows past the bound.
  void hold(std::int64_t index, std::span<const std::uint8_t> frame, bool key) {
    if (key) clear();
    if (!key && frames_.empty()) return;
    if (bytes_ + frame.size() > limit_) {
      throw ExportError("the recording holds more than " + std::to_string(limit_ >> 20) +
                        " MiB of pictures without a key frame before the clip's start: it cannot be cut there");
    }
    frames_.push_back(Held{index, {frame.begin(), frame.end()}, key});
    bytes_ += frame.size();
  }
  // The range has begun: take(index, bytes, key) gets every held frame in order, unless
  // the range's first frame is a key frame of its own (key), which starts without them.
  template <class Take>
  void release(bool key, Take&& take) {
    if (!key) {
      for (const Held& h : frames_) take(h.index, std::span<const std::uint8_t>(h.bytes), h.key);
    }
    clear();
  }
  void clear() {
    frames_.clear();
    bytes_ = 0;
  }
  std::size_t size() const { return frames_.size(); }

 private:
  struct Held {
    std::int64_t index;
    std::vector<std::uint8_t> bytes;
    bool key;
  };
  std::size_t limit_;
  std::vector<Held> frames_;
  std::size_t bytes_ = 0;
};

}  // namespace q58::exporter
