#include "exporter/StreamSplitter.h"

#include <algorithm>

#include "platform/Log.h"
#include "player/ZeroPairs.h"

namespace q58::exporter {
namespace {

constexpr std::size_t TIME_RECORD_SIZE = 20;  // 00 00 00 03 and 16 bytes

// The first position p >= from with p + 3 < size where 00 00 00 01, 00 00 00 02 or
// 00 00 00 03 begins; size when there is none. Every marker begins with a pair of zero
// bytes, which coded pictures rarely hold, so the pair search carries it at memory speed.
std::size_t findMarkerStart(const std::uint8_t* data, std::size_t from, std::size_t size) {
  if (size < 4) return size;
  for (std::size_t p = from; p + 3 < size;) {
    p = player::nextZeroPair(data, p, size - 2);  // a pair at p + 1 < size - 2 leaves room for p + 3
    if (p + 3 >= size) break;
    if (data[p + 2] != 0) {
      p += 3;  // no pair can begin at p + 1 or p + 2
      continue;
    }
    if (data[p + 3] >= 1 && data[p + 3] <= 3) return p;
    ++p;
  }
  return size;
}

}  // namespace

bool StreamSplitter::append(const std::uint8_t* data, std::size_t size) {
  if (stopped_) return false;
  if (skip_ > 0) {
    const std::size_t n = std::min(skip_, size);
    data += n;
    size -= n;
    skip_ -= n;
  }
  buf_.insert(buf_.end(), data, data + size);
  return process();
}

bool StreamSplitter::process() {
  std::size_t p = scanned_;
  for (;;) {
    const std::size_t from = p;
    p = findMarkerStart(buf_.data(), from, buf_.size());
    if (p == buf_.size()) {
      // Positions from size - 3 on may begin a marker whose last bytes are still to come.
      scanned_ = buf_.size() >= 3 ? std::max(from, buf_.size() - 3) : from;
      break;
    }
    const std::uint8_t type = buf_[p + 3];
    if (type == 3) {
      // A time record: gone whole. Inside a frame the frame goes on after it; outside one
      // nothing before it is wanted either.
      const std::size_t keep = kind_ == Kind::IFrame || kind_ == Kind::PFrame ? p : 0;
      // The bytes on both sides of the record join: a marker the record cut in two (a start
      // code's NAL header byte included) is whole again, so the search goes back over the
      // last four bytes before the seam, never to the open frame's own start code.
      const std::size_t seam = keep - std::min<std::size_t>(4, keep > 0 ? keep - 1 : 0);
      if (p + TIME_RECORD_SIZE <= buf_.size()) {
        buf_.erase(buf_.begin() + static_cast<std::ptrdiff_t>(keep),
                   buf_.begin() + static_cast<std::ptrdiff_t>(p + TIME_RECORD_SIZE));
        p = seam;
      } else {
        skip_ = p + TIME_RECORD_SIZE - buf_.size();
        buf_.erase(buf_.begin() + static_cast<std::ptrdiff_t>(keep), buf_.end());
        scanned_ = seam;
        break;
      }
      continue;
    }
    Kind next = Kind::Audio;
    if (type == 1) {
      if (p + 4 >= buf_.size()) {  // the NAL header byte has not arrived yet
        scanned_ = p;
        break;
      }
      const std::uint8_t nal = buf_[p + 4];
      if (nal == 0x67) {
        next = Kind::IFrame;
      } else if (nal == 0x41 || nal == 0x61) {
        next = Kind::PFrame;
      } else {  // another NAL unit of the same frame
        ++p;
        continue;
      }
    }
    if ((kind_ == Kind::IFrame || kind_ == Kind::PFrame) && !emit(p, false)) return false;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(p));
    kind_ = next;
    p = next == Kind::Audio ? 4 : 5;
  }
  if (kind_ == Kind::None || kind_ == Kind::Audio) {
    // Only the bytes that may still begin a marker are kept.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(scanned_));
    scanned_ = 0;
  } else if (buf_.size() > MAX_FRAME_SIZE) {
    ++dropped_;
    log::system("export: a frame longer than {} bytes dropped as damaged", MAX_FRAME_SIZE);
    kind_ = Kind::None;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(scanned_));
    scanned_ = 0;
  }
  return true;
}

bool StreamSplitter::emit(std::size_t end, bool atStreamEnd) {
  if (atStreamEnd) {
    while (end > 5 && buf_[end - 1] == 0xff) --end;
  }
  while (end > 5 && buf_[end - 1] == 0x00) --end;
  if (end > MAX_FRAME_SIZE) {
    ++dropped_;
    log::system("export: a frame longer than {} bytes dropped as damaged", MAX_FRAME_SIZE);
    return true;
  }
  if (!handler_(std::span<const std::uint8_t>(buf_.data(), end), kind_ == Kind::IFrame)) {
    stopped_ = true;
    return false;
  }
  return true;
}

bool StreamSplitter::finish() {
  if (stopped_) return false;
  const bool ok = (kind_ != Kind::IFrame && kind_ != Kind::PFrame) || emit(buf_.size(), true);
  buf_.clear();
  scanned_ = 0;
  skip_ = 0;
  kind_ = Kind::None;
  return ok;
}

}  // namespace q58::exporter
