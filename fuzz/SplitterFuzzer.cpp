// The exporter's stream splitter: an elementary stream cut into access units while it
// arrives in pieces.
//
// Input: one byte of settings, then the stream's bytes.
//   settings  bits 0-6  the piece size of the second split (1 to 128 bytes)
//             bit 7     the handler stops the splitting after the first frame
//
// Checks: the frames do not depend on how the stream is cut into pieces (whole, the given
// size, one byte at a time); each frame starts with its start code, says it is a key frame
// exactly when its NAL header is a sequence parameter set, holds no time record, and fits
// the largest frame; a stopped splitter hands on nothing more.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "exporter/StreamSplitter.h"
#include "platform/Log.h"

namespace {

using namespace q58;
using fuzz::check;
using Bytes = std::vector<std::uint8_t>;

struct Split {
  std::vector<Bytes> frames;
  std::vector<bool> keys;
  std::uint64_t dropped = 0;
};

Split split(std::span<const std::uint8_t> stream, std::size_t piece, bool stopAfterFirst) {
  Split out;
  exporter::StreamSplitter splitter([&](std::span<const std::uint8_t> frame, bool key) {
    check(!stopAfterFirst || out.frames.empty(), "nothing after the handler stopped");
    out.frames.emplace_back(frame.begin(), frame.end());
    out.keys.push_back(key);
    return !stopAfterFirst;
  });
  bool going = true;
  for (std::size_t at = 0; at < stream.size() && going; at += piece)
    going = splitter.append(stream.data() + at, std::min(piece, stream.size() - at));
  if (going) splitter.finish();
  out.dropped = splitter.droppedFrames();
  return out;
}

void checkFrames(const Split& s) {
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const Bytes& f = s.frames[i];
    check(f.size() >= 5 && f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 1, "a frame starts with its start code");
    check(s.keys[i] == (f[4] == 0x67), "key frames are the ones with a sequence parameter set");
    check(f.size() <= exporter::StreamSplitter::MAX_FRAME_SIZE, "frames fit");
    for (std::size_t p = 0; p + 3 < f.size(); ++p)
      check(!(f[p] == 0 && f[p + 1] == 0 && f[p + 2] == 0 && f[p + 3] == 3), "no time record inside a frame");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  log::Capture quiet;
  fuzz::InputReader in(data, size);
  const std::uint8_t settings = in.byte();
  const std::size_t piece = 1 + (settings & 0x7f);
  const bool stop = settings & 0x80;
  const auto stream = in.rest();

  const Split whole = split(stream, std::max<std::size_t>(stream.size(), 1), stop);
  checkFrames(whole);
  for (const std::size_t cut : {piece, std::size_t{1}}) {
    const Split pieces = split(stream, cut, stop);
    check(pieces.frames == whole.frames && pieces.keys == whole.keys, "the frames do not depend on the pieces");
    check(pieces.dropped == whole.dropped, "nor do the frames dropped");
  }
  return 0;
}
