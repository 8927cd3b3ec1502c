// The page scanner: the marker windows in both directions, and the playback engine's
// forward reading (page classification, frame assembly, the telemetry pair), backward
// search, group rebuild and reverse reading over a page file built from the input. The
// engine hands its frames to a sink that only records them, and paces against a clock
// that never waits.
//
// Input: two bytes of settings, then page records.
//   settings 0  bit 0 forward skip, bit 1 backward skip, bits 2-3 the rate (1, 0.5, 4,
//               0 = no pacing), bit 4 a ".sd" recording (pages after the lead-in) instead
//               of the chunk file, bit 5 a piece shorter than a page after the last page
//   settings 1  how many pages before the end the reverse reading starts
//   then page records as PageRecords.h reads them
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "PageRecords.h"
#include "platform/Log.h"
#include "player/PageFile.h"
#include "player/PageFormat.h"
#include "player/PlaybackEngine.h"
#include "telemetry/RawTelemetry.h"

namespace {

using namespace q58::player;
using q58::fuzz::check;
using q58::fuzz::Page;
using q58::fuzz::readPages;

constexpr std::uint64_t REVERSE_FRAME_BUDGET = 2000;

struct Settings {
  bool forwardSkip = false;
  bool backwardSkip = false;
  double rate = 1.0;
  FileKind kind = FileKind::Chunk;
  bool shortTail = false;
  std::size_t reverseBack = 0;
};

Settings readSettings(q58::fuzz::InputReader& in) {
  const std::uint8_t a = in.byte();
  Settings s;
  s.forwardSkip = a & 1;
  s.backwardSkip = a & 2;
  s.rate = std::array<double, 4>{1.0, 0.5, 4.0, 0.0}[(a >> 2) & 3];
  s.kind = a & 16 ? FileKind::Recording : FileKind::Chunk;
  s.shortTail = a & 32;
  s.reverseBack = in.byte();
  return s;
}

// The windows against the stream bytes: forward, the 4-byte window ends at the byte just
// pushed and the 5-byte one at the same byte; backward, both begin at it.
void checkWindows(const std::vector<const std::uint8_t*>& areas) {
  // The stream with ff bytes on both sides, as the windows start out.
  constexpr std::int64_t PAD = 8;
  std::vector<std::uint8_t> padded(PAD, 0xff);
  for (const std::uint8_t* area : areas) padded.insert(padded.end(), area, area + PAGE_DATA_SIZE);
  padded.insert(padded.end(), PAD, 0xff);
  const std::uint8_t* stream = padded.data() + PAD;
  const auto length = static_cast<std::int64_t>(areas.size() * PAGE_DATA_SIZE);

  auto expected = [&](std::int64_t four, std::int64_t five) {
    auto matches = [&](std::int64_t from, const auto& marker) {
      return std::equal(marker.begin(), marker.end(), stream + from);
    };
    if (matches(four, PTS)) return Marker::Pts;
    if (matches(five, IFRAME_HEAD)) return Marker::IFrame;
    if (matches(five, PFRAME_HEAD_1) || matches(five, PFRAME_HEAD_2)) return Marker::PFrame;
    if (matches(four, AUDIO_HEAD)) return Marker::Audio;
    return Marker::None;
  };

  // Every marker ends in one of these bytes, and its fourth byte is 1, 2 or 3; other
  // positions are quick to check.
  auto canEnd = [](std::uint8_t b) { return b == 0x02 || b == 0x03 || b == 0x41 || b == 0x61 || b == 0x67; };
  auto fourthByte = [](std::uint8_t b) { return b >= 1 && b <= 3; };

  MarkerWindows forward;
  for (std::int64_t g = 0; g < length; ++g) {
    forward.pushBack(stream[g]);
    const Marker want = canEnd(stream[g]) ? expected(g - 3, g - 4) : Marker::None;
    check(forward.matchForward() == want, "forward windows hold the bytes just read");
  }

  MarkerWindows backward;
  std::int64_t base = length;
  for (std::size_t n = areas.size(); n-- > 0;) {
    base -= static_cast<std::int64_t>(PAGE_DATA_SIZE);
    std::int32_t last = static_cast<std::int32_t>(PAGE_DATA_SIZE);
    const bool whole = scanBackward(areas[n], backward, [&](std::int32_t p, const MarkerWindows& w) {
      check(p == last - 1, "the backward scan visits every position once, downwards");
      last = p;
      const std::int64_t g = base + p;
      const Marker want = fourthByte(stream[g + 3]) ? expected(g, g) : Marker::None;
      check(w.matchBackward() == want, "backward windows hold the bytes ahead");
      if (want != Marker::None) {
        const auto window = w.frameWindow();
        check(std::equal(window.begin(), window.end(), stream + g), "frame window bytes");
      }
      return true;
    });
    check(whole && last == 0, "the backward scan reaches position 0");
  }
}

// Reverse play rebuilds each P-frame from its group's I-frame, so its work grows with the
// square of a group's length; a budget of frames ends it (as a stop command would) before
// one long group can take seconds.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(Transport& transport) : transport_(transport) {}
  void setBudget(std::uint64_t count) { budget_ = count; }
  // The forward reading hands the frames as the frame assembler completes them: each
  // begins with its marker.
  bool forward = false;

  void setMainAvCodecContextWidth(int width, int height) override { checkSize(width, height); }
  void setSubAvCodecContextWidth(int width, int height) override { checkSize(width, height); }
  void makeH264MainFrames(const std::uint8_t* frame, std::int32_t length, bool) override {
    take(frame, length, MAIN_FRAME_BUFFER_SIZE);
  }
  void makeH264SubFrames(const std::uint8_t* frame, std::int32_t length, bool) override {
    take(frame, length, SUB_FRAME_BUFFER_SIZE);
  }
  std::uint64_t frames = 0;
  std::uint64_t sum = 0;

 private:
  static void checkSize(int width, int height) {
    check(width > 0 && height > 0 && width <= 1280 && height <= 720, "picture sizes from the table");
  }
  void take(const std::uint8_t* frame, std::int32_t length, std::size_t capacity) {
    check(length > 0 && static_cast<std::size_t>(length) <= capacity, "frames fit the stream's buffer");
    if (forward) {
      check(length >= 5 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1,
            "frames begin with their marker");
    }
    // Every byte is read, so that a frame reaching past its buffer is an overrun.
    for (std::int32_t i = 0; i < length; ++i) sum += frame[i];
    ++frames;
    if (budget_ > 0 && --budget_ == 0) transport_.playVideo = false;
  }
  Transport& transport_;
  std::uint64_t budget_ = 0;
};

// Time moves only when the engine sleeps; every sleep is one pacing slice at most.
class InstantClock final : public PlaybackClock {
 public:
  TimePoint now() override { return now_; }
  void sleepFor(Duration duration) override {
    check(duration > Duration::zero() && duration <= PlaybackEngine::PACING_SLICE + Duration(1), "pacing slices");
    now_ += duration;
  }

 private:
  TimePoint now_{};
};

// The pages as a file in memory, under a path the page file opens.
class MemoryFile {
 public:
  MemoryFile(const std::vector<Page>& pages, std::int64_t base, bool shortTail)
      : fd_(::memfd_create("pages", MFD_CLOEXEC)) {
    check(fd_ >= 0, "memfd_create");
    for (std::size_t i = 0; i < pages.size(); ++i)
      write(pages[i].data(), PAGE_SIZE, base + static_cast<std::int64_t>(i * PAGE_SIZE));
    end_ = base + static_cast<std::int64_t>(pages.size() * PAGE_SIZE);
    if (shortTail && !pages.empty()) write(pages.back().data(), PAGE_SIZE / 2, end_);
    else if (::ftruncate(fd_, end_) != 0) q58::fuzz::fail("ftruncate");
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  std::int64_t end() const { return end_; }

 private:
  void write(const std::uint8_t* bytes, std::size_t n, std::int64_t at) {
    check(::pwrite(fd_, bytes, n, at) == static_cast<ssize_t>(n), "pwrite");
  }
  int fd_;
  std::int64_t end_ = 0;
};

void checkIndex(const FrameIndex& index) {
  for (std::size_t i = 1; i < index.PFrame.size(); ++i)
    check(index.PFrame[i] < index.PFrame[i - 1], "P-frames nearest first");
  if (index.IFrame && !index.PFrame.empty())
    check(*index.IFrame < index.PFrame.back(), "the I-frame before its P-frames");
}

void runEngine(const std::vector<Page>& pages, const Settings& settings) {
  const std::int64_t base = firstPageOffset(settings.kind);
  MemoryFile memory(pages, base, settings.shortTail);
  PageFile file;
  check(file.open(memory.path()), "the page file opens");

  Transport transport;
  RecordingSink sink(transport);
  q58::telemetry::TelemetryPairHolder telemetry;
  InstantClock clock;
  PlaybackEngine engine({transport, sink, telemetry, clock}, settings.kind);
  transport.rate = settings.rate;

  // Forwards from the first page to the end.
  transport.playVideo = true;
  transport.playDirect = settings.forwardSkip ? PlayDirection::ForwardSkip : PlayDirection::Play;
  file.seek(base);
  sink.forward = true;
  engine.playVideo(file);
  sink.forward = false;
  check(!transport.playVideo, "the forward reading ends at the end of the file");

  // The backward search and one rebuild of each stream, from the end.
  const std::size_t back = pages.empty() ? 0 : settings.reverseBack % pages.size();
  const std::int64_t from = memory.end() - static_cast<std::int64_t>(back * PAGE_SIZE);
  for (StreamId stream : {StreamId::Main, StreamId::Sub}) {
    transport.playVideo = true;
    transport.playDirect = PlayDirection::Reverse;  // the search gives up when the direction leaves reverse play
    file.seek(from);
    FrameIndex index;
    engine.findFrameOffset(file, stream, index);
    check(file.offset() == from, "the search keeps the file's offset");
    checkIndex(index);
    if (!index.IFrame) continue;
    const std::size_t before = index.PFrame.size();
    std::vector<std::uint8_t> scratch(stream == StreamId::Main ? MAIN_FRAME_BUFFER_SIZE : SUB_FRAME_BUFFER_SIZE);
    engine.loadPreFrameWithFileTmp(file, index, scratch, stream);
    check(file.offset() == from, "the rebuild keeps the file's offset");
    check(index.PFrame.size() + (before > 0 ? 1 : 0) == before, "the rebuilt frame leaves the index");
    // Again with a scratch buffer too small for most frames.
    engine.findFrameOffset(file, stream, index);
    std::vector<std::uint8_t> small(16);
    engine.loadPreFrameWithFileTmp(file, index, small, stream);
  }

  // Reverse play from there to the start.
  sink.setBudget(REVERSE_FRAME_BUDGET);
  transport.playVideo = true;
  transport.playDirect = settings.backwardSkip ? PlayDirection::BackwardSkip : PlayDirection::Reverse;
  file.seek(from);
  engine.backtrackVideo(file);
  check(!transport.playVideo, "the reverse reading ends at the start or the last group");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  q58::log::Capture quiet;  // dropped frames are logged
  q58::fuzz::InputReader in(data, size);
  const Settings settings = readSettings(in);
  const std::vector<Page> pages = readPages(in);

  std::vector<const std::uint8_t*> mainAreas, subAreas;
  for (const Page& page : pages) {
    switch (classifyPage(page.data())) {
      case PageKind::Main: mainAreas.push_back(page.data()); break;
      case PageKind::Sub: subAreas.push_back(page.data()); break;
      case PageKind::Skipped: break;
    }
  }
  checkWindows(mainAreas);
  checkWindows(subAreas);
  runEngine(pages, settings);
  return 0;
}
