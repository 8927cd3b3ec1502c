#pragma once
// The camera's data stream: 16,384-byte pages, each a data area holding the next piece of
// one elementary stream (main or sub) and a 512-byte sub-table naming the stream and
// carrying the page's metadata. Inside a stream, records (time, audio, H.264 frames) have
// no length field: each begins with a fixed marker and runs to the next one.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q58::player {

inline constexpr std::size_t PAGE_SIZE = 16384;
inline constexpr std::size_t PAGE_DATA_SIZE = 15872;
inline constexpr std::size_t SUBTABLE_SIZE = PAGE_SIZE - PAGE_DATA_SIZE;
inline constexpr std::size_t PAGES_PER_UNIT = 1024;  // one 16 MiB data unit

// A ".sd" recording file starts with a lead-in that is never read; its pages follow.
inline constexpr std::int64_t RECORDING_LEAD_IN = 33554432;

// Offsets within the page sub-table.
namespace subtable {
inline constexpr std::size_t HEAD = 0;
inline constexpr std::size_t SERIAL_INDEX = 4;  // four raw bytes, not read by the player
inline constexpr std::size_t STREAM_TYPE = 14;  // 0 main, 1 sub
inline constexpr std::size_t GYRO_COUNT = 17;
inline constexpr std::size_t POSITION_FLAG = 18;
inline constexpr std::size_t RESOLUTION = 19;
inline constexpr std::size_t FRAME_RATE = 20;
inline constexpr std::size_t GYRO_BLOCK = 44;  // up to 50 samples of three big-endian int16
inline constexpr std::size_t GYRO_SAMPLE_SIZE = 6;
inline constexpr std::size_t GYRO_MAX_SAMPLES = 50;
inline constexpr std::size_t POSITION = 344;  // $GPRMC sentence, ended by a zero byte
inline constexpr std::size_t POSITION_SIZE = 160;
}  // namespace subtable

inline constexpr std::array<std::uint8_t, 4> SUBTABLE_HEAD{0x00, 0x00, 0x01, 0xa5};
inline constexpr std::array<std::uint8_t, 4> PTS{0x00, 0x00, 0x00, 0x03};
inline constexpr std::array<std::uint8_t, 5> IFRAME_HEAD{0x00, 0x00, 0x00, 0x01, 0x67};
inline constexpr std::array<std::uint8_t, 5> PFRAME_HEAD_1{0x00, 0x00, 0x00, 0x01, 0x41};
inline constexpr std::array<std::uint8_t, 5> PFRAME_HEAD_2{0x00, 0x00, 0x00, 0x01, 0x61};
inline constexpr std::array<std::uint8_t, 4> AUDIO_HEAD{0x00, 0x00, 0x00, 0x02};
inline constexpr std::size_t PTS_RECORD_SIZE = 20;

// Initial contents of the marker windows. Every marker begins with a zero byte, so a
// window holding an ff byte matches none.
inline constexpr std::array<std::uint8_t, 4> headerData{0xff, 0xff, 0xff, 0xff};
inline constexpr std::array<std::uint8_t, 5> headerDataFrame{0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr std::array<std::uint8_t, 4> mainHeaderData = headerData;
inline constexpr std::array<std::uint8_t, 5> mainHeaderDataFrame = headerDataFrame;
inline constexpr std::array<std::uint8_t, 4> subHeaderData = headerData;
inline constexpr std::array<std::uint8_t, 5> subHeaderDataFrame = headerDataFrame;

// Frame buffers: the largest frame each stream's reader keeps.
inline constexpr std::size_t MAIN_FRAME_BUFFER_SIZE = 184320;
inline constexpr std::size_t SUB_FRAME_BUFFER_SIZE = 61440;

enum class PageKind { Skipped, Main, Sub };

// Where a frame's marker begins: the start of the page holding its first byte and its
// position in that page's data area.
struct FramePosition {
  std::int64_t fileOffset = 0;
  std::int32_t pageOffset = 0;
  auto operator<=>(const FramePosition&) const = default;
};
enum class StreamId { Main, Sub };

// One value for each stream, looked up by StreamId.
template <class T>
struct PerStream {
  T main{};
  T sub{};
  T& operator[](StreamId stream) { return stream == StreamId::Main ? main : sub; }
  const T& operator[](StreamId stream) const { return stream == StreamId::Main ? main : sub; }
};

// page: PAGE_SIZE bytes.
PageKind classifyPage(const std::uint8_t* page);

inline const std::uint8_t* subTableOf(const std::uint8_t* page) { return page + PAGE_DATA_SIZE; }
inline std::uint8_t resolutionCodeOf(const std::uint8_t* page) {
  return subTableOf(page)[subtable::RESOLUTION];
}
inline std::uint8_t frameRateOf(const std::uint8_t* page) {
  return subTableOf(page)[subtable::FRAME_RATE];
}

// The text of a main page's position field up to its zero byte; none when the page's
// position flag says it holds no sentence, or the field has no zero byte (damaged).
std::optional<std::string_view> positionTextOf(const std::uint8_t* page);

// The "$GPRMC," sentence within a main page's position field; none without one.
std::optional<std::string_view> positionSentenceOf(const std::uint8_t* page);

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The picture size a resolution code stands for; none for codes the table does not list
// (the stream then keeps the size it has).
std::optional<PictureSize> pictureSizeForCode(std::uint8_t code);

// Which kind of file holds the pages, told by its content, never by its name: a card
// unit copied out under any name is still a chunk file.
enum class FileKind {
  Chunk,      // card units copied out: the first page at offset 0
  Recording,  // a ".sd" recording file: pages after the 32 MiB lead-in
};
// A chunk file begins with a stream page; a recording file with its lead-in. A file too
// short for a lead-in and a page can only be a chunk. Stray pages at the start of a
// lead-in do not make a chunk: when a stream page sits right after the lead-in and the
// page before it is none, the file is a recording.
// fd: open for reading (pread; the file position is left alone); size: the file's length.
FileKind fileKindOf(int fd, std::int64_t size);
// Opens path through the platform's opener; a path that cannot be read is a recording
// file, whose reader then reports the failure.
FileKind fileKindOf(const std::string& path);

// Whether a file holds a transport stream (a ".TS" recording), told by its content: the
// sync byte 0x47 at the start of each of its first 188-byte packets (up to
// TS_PACKETS_CHECKED of them). A raw recording begins with a stream page or a lead-in of
// zeros, never with that pattern.
inline constexpr std::size_t TS_PACKET_SIZE = 188;
inline constexpr std::size_t TS_PACKETS_CHECKED = 8;
bool isTransportStream(int fd, std::int64_t size);
// Opens path through the platform's opener; false when it cannot be read.
bool isTransportStream(const std::string& path);

// Offset of the first page. Reverse reading never reads a page that starts at or below
// it: the lead-in's end for recording files, the first page for the chunk file.
// The length of a frame that the end of a file ends, without the fill of its last page
// (0xff or zero bytes; a frame's last byte holds its stop bit and is never zero, and a
// byte of 0xff lost there costs the decoder at most the frame's last bits).
inline std::int64_t withoutPageFill(const std::uint8_t* frame, std::int64_t length) {
  while (length > 0 && (frame[length - 1] == 0xff || frame[length - 1] == 0x00)) --length;
  return length;
}

inline std::int64_t firstPageOffset(FileKind kind) {
  return kind == FileKind::Chunk ? 0 : RECORDING_LEAD_IN;
}

enum class Marker { None, Pts, IFrame, PFrame, Audio };

// The 4-byte and 5-byte marker windows of one scan, kept as one 40-bit register: both
// windows are always shifted and filled together, and the 4-byte window is the part of
// the 5-byte one nearest the scan's direction of travel.
//   forward (pushBack): the 5-byte window holds bytes p-4..p, the 4-byte one p-3..p;
//   backward (pushFront): the 5-byte window holds bytes p..p+4, the 4-byte one p..p+3.
// A scan uses one direction only.
// Thread: the one running the scan that owns it.
class MarkerWindows {
 public:
  MarkerWindows() { fill(0xff); }

  void fill(std::uint8_t value) {
    bits_ = 0;
    for (int i = 0; i < 5; ++i) bits_ = (bits_ << 8) | value;
  }
  void pushBack(std::uint8_t byte) { bits_ = ((bits_ << 8) | byte) & MASK5; }
  void pushFront(std::uint8_t byte) { bits_ = (bits_ >> 8) | (std::uint64_t{byte} << 32); }

  // Forward scans test the 4-byte markers on the last four bytes.
  Marker matchForward() const { return match(bits_ & MASK4); }
  // Backward scans test them on the first four bytes.
  Marker matchBackward() const { return match(bits_ >> 8); }

  std::array<std::uint8_t, 5> frameWindow() const;

  // Every marker holds three zero bytes before its last one or two: windows without a
  // zero byte complete no marker with the next nonzero byte.
  bool holdsZero() const {
    constexpr std::uint64_t ones = 0x0101010101ull;
    constexpr std::uint64_t highs = 0x8080808080ull;
    return ((bits_ - ones) & ~bits_ & highs) != 0;
  }

 private:
  static constexpr std::uint64_t MASK4 = 0xffffffffull;
  static constexpr std::uint64_t MASK5 = 0xffffffffffull;
  static constexpr std::uint64_t PTS_BITS = 0x00000003ull;
  static constexpr std::uint64_t AUDIO_BITS = 0x00000002ull;
  static constexpr std::uint64_t IFRAME_BITS = 0x0000000167ull;
  static constexpr std::uint64_t PFRAME_1_BITS = 0x0000000141ull;
  static constexpr std::uint64_t PFRAME_2_BITS = 0x0000000161ull;

  // Order of test: time record, I-frame, P-frame, audio record.
  Marker match(std::uint64_t four) const {
    if (four == PTS_BITS) return Marker::Pts;
    if (bits_ == IFRAME_BITS) return Marker::IFrame;
    if (bits_ == PFRAME_1_BITS || bits_ == PFRAME_2_BITS) return Marker::PFrame;
    if (four == AUDIO_BITS) return Marker::Audio;
    return Marker::None;
  }

  std::uint64_t bits_ = 0;
};

// The backward scan of one page's data area: for p = 15,871 down to 0, shifts the byte at
// p into the windows and calls visit(p, windows). visit returns false to end the scan
// early; the result says whether the scan ran to position 0. The windows carry over to
// the next page of the same stream, which is how a marker split between pages is found.
template <class Visit>
bool scanBackward(const std::uint8_t* data, MarkerWindows& windows, Visit&& visit) {
  for (std::size_t i = PAGE_DATA_SIZE; i-- > 0;) {
    windows.pushFront(data[i]);
    if (!visit(static_cast<std::int32_t>(i), windows)) return false;
  }
  return true;
}

}  // namespace q58::player
