#include "player/FrameAssembler.h"

#include "platform/Log.h"

namespace q58::player {

FrameAssembler::FrameAssembler(StreamId stream, std::size_t capacity)
    : stream_(stream), buffer_(capacity) {}

void FrameAssembler::startRecord(Marker marker) {
  if (marker == Marker::Audio) {
    kind_ = RecordKind::Audio;
    length_ = 0;
  } else {
    // The marker's first four bytes; the NAL header byte follows as an ordinary byte.
    buffer_[0] = 0x00;
    buffer_[1] = 0x00;
    buffer_[2] = 0x00;
    buffer_[3] = 0x01;
    length_ = 4;
    kind_ = marker == Marker::IFrame ? RecordKind::IFrame : RecordKind::PFrame;
  }
  windows_.fill(0xff);
}

void FrameAssembler::dropOverlongFrame() {
  ++dropped_;
  log::system("{} frame longer than {} bytes dropped ({} in this reading)",
              stream_ == StreamId::Main ? "main" : "sub", buffer_.size(), dropped_);
}

}  // namespace q58::player
