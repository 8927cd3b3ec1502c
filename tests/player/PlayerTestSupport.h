#pragma once
// Fakes and helpers shared by the player tests: a page bridge that records, a clock that
// does not wait, a frame sink that identifies the frames handed to it, a fake card, and
// small generated recordings.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Recordings.h"
#include "SdRecording.h"
#include "TempDir.h"
#include "card/CardAccess.h"
#include "platform/PageBridge.h"
#include "player/FrameDecoder.h"
#include "player/PageFormat.h"
#include "player/PlaybackClock.h"

namespace q58::player::test {

namespace fs = std::filesystem;

using q58::testsupport::TempDir;

// Records every request; images are kept. Work posted to the main thread waits until
// runPosted(). Thread: any.
class RecordingBridge final : public platform::PageBridge {
 public:
  void showLoading() override { record("showLoading"); }
  void hideLoading() override { record("hideLoading"); }
  void showImageButton() override { record("showImageButton"); }
  void hideImageButton() override { record("hideImageButton"); }
  void setMainImage(platform::Image image) override;
  void setSubImage(platform::Image image) override;
  void updateUI_List() override { record("updateUI_List"); }
  void updateUI_hideOpenBtn() override { record("updateUI_hideOpenBtn"); }
  void performOnMainThread(std::function<void()> work) override;

  std::vector<std::string> events() const;
  std::vector<platform::Image> mainImages() const;
  std::vector<platform::Image> subImages() const;
  std::size_t runPosted();
  void clear();  // forgets the events and images recorded so far

 private:
  void record(std::string event);
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<platform::Image> main_, sub_;
  std::deque<std::function<void()>> posted_;
};

// Time moves only when something sleeps; every sleep is recorded and yields briefly so a
// waiting loop does not spin. onSleep runs after the time has moved. Thread: any.
class FakeClock final : public PlaybackClock {
 public:
  TimePoint now() override;
  void sleepFor(Duration duration) override;
  std::vector<Duration> sleeps() const;
  std::function<void(Duration)> onSleep;  // set before playback starts

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

// One frame handed to the sink: which stream, its bytes, whether to show it, the frame
// of the recording it is (by its bytes, trailing zero bytes aside; -1 when none) and when.
struct HandedFrame {
  StreamId stream;
  std::vector<std::uint8_t> bytes;
  bool show = false;
  int frame = -1;
  PlaybackClock::TimePoint at{};
  bool kept = false;  // a kept picture shown again, not a decode (bytes empty)
};

// Records what the readings hand over, optionally passing it on to a real decoder.
// Thread: the one running the reading; read the record after the reading returned.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(FrameSink* next = nullptr, PlaybackClock* clock = nullptr) : next_(next), clock_(clock) {}
  void identify(const fixtures::SdRecording& recording);

  void setMainAvCodecContextWidth(int width, int andHeight) override;
  void setSubAvCodecContextWidth(int width, int andHeight) override;
  void makeH264MainFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) override;
  void makeH264SubFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) override;
  // Keeps pictures when the sink behind it does.
  bool keepsPictures() const override { return next_ != nullptr && next_->keepsPictures(); }
  std::optional<KeptPicture> makeH264FramesKeeping(StreamId stream, const std::uint8_t* frame, std::int32_t withLength,
                                                   bool andShow) override;
  void showKeptPicture(StreamId stream, const KeptPicture& picture) override;
  // Passed on and recorded in primed, not in frames: no reading hands these frames on.
  void primeH264Frame(StreamId stream, const std::uint8_t* frame, std::int32_t withLength) override;
  // Passed on; with andShow, recorded as the stream's last decoded frame shown.
  void flushFrames(StreamId stream, bool andShow) override;
  void catchUp() override {
    if (next_ != nullptr) next_->catchUp();
  }
  // The main pipeline, only when pipelined is set and the sink behind it has one: its
  // frames are recorded as decoded and not shown, and its pictures when they are shown.
  bool decodesPipelined() const override { return pipelined && next_ != nullptr && next_->decodesPipelined(); }
  void decodeMainPipelined(const std::uint8_t* frame, std::int32_t withLength, std::uint64_t ticket,
                           std::vector<PipelinedPicture>& out) override;
  void drainMainPipeline(std::vector<PipelinedPicture>& out) override;
  void flushMainPipeline() override {
    if (next_ != nullptr) next_->flushMainPipeline();
  }
  bool pipelined = false;

  std::vector<HandedFrame> frames;
  std::vector<HandedFrame> primed;  // frames decoded only to prepare the decoder
  std::vector<std::pair<StreamId, PictureSize>> sizes;
  std::function<void(const HandedFrame&)> onFrame;  // after the frame was passed on

  // Frame numbers of one stream's frames, all or only those shown.
  std::vector<int> numbers(StreamId stream, bool shownOnly) const;
  // Frame numbers of the frames one stream handed to the decoder.
  std::vector<int> decoded(StreamId stream) const;

 private:
  HandedFrame record(StreamId stream, const std::uint8_t* frame, std::int32_t length, bool show);
  void hand(StreamId stream, const std::uint8_t* frame, std::int32_t length, bool show);
  void add(HandedFrame handed);
  std::map<std::uint64_t, int> keptFrames_;    // kept picture's serial -> frame number
  std::map<std::uint64_t, int> ticketFrames_;  // pipeline ticket -> frame number
  void notePipelined(std::vector<PipelinedPicture>& out, std::size_t from);
  FrameSink* next_;
  PlaybackClock* clock_;
  std::map<std::vector<std::uint8_t>, int> known_[2];
};

// Copies the given units into the chunk file when asked; records every call. The
// authorization is refused, which ends a list read at once.
class FakeCardAccess final : public card::CardAccess {
 public:
  explicit FakeCardAccess(std::string chunkPath);
  bool authorizeCardAccess() override;
  card::ReadOutcome readCardUnitsInto(std::uint32_t firstUnit, std::uint32_t unitCount,
                                      const std::string& chunkPath) override;

  std::map<std::uint32_t, std::vector<std::uint8_t>> units;
  // Units whose copy breaks off after this many bytes (a read error part way): the bytes
  // before it are written, and the copy fails.
  std::map<std::uint32_t, std::size_t> failAfter;
  // Runs inside every copy after it is recorded in reads(), as a slow card or a password
  // prompt would; set before playback starts.
  std::function<void()> whileReading;
  // Asked before every copy, with its first unit: true refuses it before it starts
  // (NotStarted), as a refused authorization does. Set before playback starts.
  std::function<bool(std::uint32_t)> refuses;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads() const;
  int authorizations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads_;
  int authorizations_ = 0;
};

// Small recordings, made once per test program: main 176x144, sub 160x120, 30 fps.
const fixtures::SdRecording& smallRecording(int frameCount, int gop, int firstFrameNumber = 0);

// One recording laid over three 16 MiB data units, as the camera writes a drive: the
// pages number on across the units, and a main frame runs across each unit edge, in
// the middle of a group (so the first frames of units 2 and 3 refer to a key frame in
// the unit before). Audio records pad the main stream to fill the units. Made once per
// test program; 90 frames of each stream at 30 fps, a key frame every 30.
struct SpanningRecording {
  fixtures::SdRecording recording;
  std::vector<std::vector<std::uint8_t>> units;  // dataUnits(recording)
  std::vector<int> crossing;                     // per edge, the main frame that crosses it
  // Main frames whose marker lies in each unit, by frame number: [first, end).
  std::vector<std::pair<int, int>> unitFrames;
};
const SpanningRecording& spanningRecording();

// Pictures decoded independently with libavcodec, converted to RGB24.
std::vector<platform::Image> referenceDecode(const std::vector<fixtures::EncodedFrame>& frames);

// Mean absolute difference of two pictures' RGB bytes; a large value when their sizes
// differ.
double pictureDifference(const platform::Image& a, const platform::Image& b);

using q58::testsupport::frameNumberOf;

// The recording's pages laid out as a file: a ".sd" file (lead-in, then pages) or a
// chunk file (pages from offset 0, filled up to one data unit).
std::string writeRecordingFile(const TempDir& dir, const std::string& name, const fixtures::SdRecording& recording);
std::string writeChunkFile(const TempDir& dir, const fixtures::SdRecording& recording);

}  // namespace q58::player::test
