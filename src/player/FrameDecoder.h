#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Image.h"
#include "platform/PageBridge.h"
#include "player/PageFormat.h"

struct AVFrame;

namespace q58::player {

struct DecodedPicture;  // a reference to a decoder's output picture (PictureConverter.h)
class ConverterThread;

// A decoded picture (YUV, as the decoder made it) kept to be shown again later without
// decoding. Copies share the picture; the last one frees it.
struct KeptPicture {
  std::shared_ptr<const DecodedPicture> yuv;  // none in sinks that only record
  std::size_t bytes = 0;                      // memory the picture holds
  std::uint64_t serial = 0;                   // which decode made it, counted per sink
};

// A picture out of the main stream's pipeline, with the ticket its frame went in with.
struct PipelinedPicture {
  std::uint64_t ticket = 0;
  KeptPicture picture;
};

// Where the readings hand picture sizes and frames. FrameDecoder is the real one; tests
// put a recorder in front of it.
// Thread: the playback thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void setMainAvCodecContextWidth(int width, int andHeight) = 0;
  virtual void setSubAvCodecContextWidth(int width, int andHeight) = 0;
  // Decodes one frame (length bytes, at most the stream's frame buffer size) and, when
  // andShow is true and a picture results, hands it to the stream's picture button.
  virtual void makeH264MainFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) = 0;
  virtual void makeH264SubFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) = 0;
  // Decodes one frame only for the reference pictures it leaves in the decoder, so that the
  // frames after it decode right; nothing is shown or kept.
  virtual void primeH264Frame(StreamId stream, const std::uint8_t* frame, std::int32_t withLength) {
    if (stream == StreamId::Main) {
      makeH264MainFrames(frame, withLength, false);
    } else {
      makeH264SubFrames(frame, withLength, false);
    }
  }
  // A jump in the file: the stream's decoder gives out the pictures it still holds back
  // (the last one shown when andShow) and forgets its reference pictures.
  virtual void flushFrames(StreamId /*stream*/, bool /*andShow*/) {}

  // Whether makeH264FramesKeeping returns pictures. Reverse play rebuilds every picture
  // from its group's key frame when it does not.
  virtual bool keepsPictures() const { return false; }
  // Decodes and shows like makeH264MainFrames / makeH264SubFrames, and returns the picture
  // that showing would use (none when no picture is waiting).
  virtual std::optional<KeptPicture> makeH264FramesKeeping(StreamId stream, const std::uint8_t* frame,
                                                           std::int32_t withLength, bool andShow) {
    if (stream == StreamId::Main) {
      makeH264MainFrames(frame, withLength, andShow);
    } else {
      makeH264SubFrames(frame, withLength, andShow);
    }
    return std::nullopt;
  }
  // Shows a kept picture in the stream's picture button, converted as a fresh one would be.
  virtual void showKeptPicture(StreamId /*stream*/, const KeptPicture& /*picture*/) {}

  // The main stream's pipeline for forward play: a second main decoder that works on
  // several frames at once, each on a thread of its own. A frame's picture comes out only
  // once the frames after it went in, so the reading hands frames in before it shows the
  // ones before. The pipeline has reference pictures of its own: the other main calls
  // neither use nor change them. Each frame goes in with a ticket, and each picture comes out with its
  // frame's ticket; a frame that gives no picture is passed over.
  virtual bool decodesPipelined() const { return false; }
  virtual void decodeMainPipelined(const std::uint8_t* /*frame*/, std::int32_t /*withLength*/, std::uint64_t /*ticket*/,
                                   std::vector<PipelinedPicture>& /*out*/) {}
  // Appends the pictures still inside, then forgets the reference pictures (the file ended).
  virtual void drainMainPipeline(std::vector<PipelinedPicture>& /*out*/) {}
  // Forgets the frames inside and the reference pictures (a jump in the file).
  virtual void flushMainPipeline() {}

  // Returns once every picture asked to be shown so far has been handed to its picture
  // button. Sinks that convert or decode on other threads wait for them here; the playback
  // thread calls it before it waits, so what the window shows keeps up with the reading.
  virtual void catchUp() {}
};

// The RGB picture a stream is converted into: up to four planes and their line sizes;
// RGB24 uses the first.
struct RgbPicture {
  std::array<std::uint8_t*, 4> data{};
  std::array<int, 4> linesize{};
};

// The two H.264 decoders (main and sub stream) with their decoded pictures and RGB
// conversion. The only place that calls libavcodec; the conversion is RgbConverter's.
// Each decoder runs one thread with low delay, so a frame handed in is a picture out at
// once; forward play uses the main pipeline, a third decoder with frame threads. The
// main stream's pictures may be converted and handed on by a converter thread
// (startMainConverter), so that the playback thread decodes the next frame meanwhile.
// Thread: initFFMpeg on the thread that starts playback, before the playback thread
// exists; everything else on the playback thread. The counters may be read anywhere.
class FrameDecoder final : public FrameSink {
 public:
  // Frame threads of the main pipeline; each picture comes out PIPELINE_THREADS - 1 frames
  // late. Three keep two cores busy beside the sub and converter threads.
  static constexpr int PIPELINE_THREADS = 3;

  explicit FrameDecoder(platform::PageBridge& bridge);
  ~FrameDecoder() override;  // frees every decoder resource
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Sets up both decoders at 1280x720 (main) and 640x480 (sub) with their scalers. A
  // failing step stops silently and keeps what was set up; a stream whose decoder is
  // missing decodes nothing.
  void initFFMpeg();
  bool initialized() const;  // the main stream's decoder context exists

  void setMainAvCodecContextWidth(int width, int andHeight) override;
  void setSubAvCodecContextWidth(int width, int andHeight) override;
  void setMainOutputWidth(int width);
  void setMainOutputHeight(int height);  // rebuilds the scaler when the size changed
  void setSubOutputWidth(int width);
  void setSubOutputHeight(int height);
  int mainOutputWidth() const;
  int mainOutputHeight() const;
  int subOutputWidth() const;
  int subOutputHeight() const;
  void setupMainContextScaler();
  void setupSubContextScaler();

  void makeH264MainFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) override;
  void makeH264SubFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) override;
  void flushFrames(StreamId stream, bool andShow) override;
  bool keepsPictures() const override { return true; }
  std::optional<KeptPicture> makeH264FramesKeeping(StreamId stream, const std::uint8_t* frame, std::int32_t withLength,
                                                   bool andShow) override;
  void showKeptPicture(StreamId stream, const KeptPicture& picture) override;
  // Waits until the converter thread has handed on every main picture queued so far.
  void catchUp() override;
  bool decodesPipelined() const override;
  // Whether forward play may use the pipeline (it may from the start); off, it decodes the
  // main stream with the main decoder as every other reading does.
  void setMainPipeline(bool on) { pipelineOn_ = on; }
  void decodeMainPipelined(const std::uint8_t* frame, std::int32_t withLength, std::uint64_t ticket,
                           std::vector<PipelinedPicture>& out) override;
  void drainMainPipeline(std::vector<PipelinedPicture>& out) override;
  void flushMainPipeline() override;

  // From now on the main stream's pictures (fresh and kept ones) are converted and handed
  // on by a thread of its own, in the order they are shown; at most two wait for it, and
  // showing one more waits for room. stopMainConverter hands on what waits, joins the
  // thread, and the main stream converts on the caller's thread again, as it does before
  // the first start. The decoder's end stops it too.
  void startMainConverter();
  void stopMainConverter();

  // The waiting decoded picture as an image of the output size; none when no picture is
  // waiting. Converting empties it.
  std::optional<platform::Image> mainImage();
  std::optional<platform::Image> subImage();

  // An image holding a copy of the picture's first plane (line size x height bytes).
  // The decoder itself converts straight into the image it hands on.
  static platform::Image imageFromAVPicture(const RgbPicture& picture, int width, int height);

  struct Counters {
    std::uint64_t decodeCalls = 0;  // frames handed to the decoder
    std::uint64_t shown = 0;        // images handed to the picture button, kept ones too
  };
  Counters mainCounters() const;
  Counters subCounters() const;

 private:
  struct Stream;
  void setContextSize(Stream& stream, int width, int height);
  void setOutputHeight(Stream& stream, int height);
  void setupScaler(Stream& stream);
  void decode(Stream& stream, const std::uint8_t* frame, std::int32_t length, bool show,
              std::optional<KeptPicture>* keep = nullptr);
  std::optional<platform::Image> image(Stream& stream);
  std::optional<platform::Image> convert(Stream& stream, const AVFrame& picture);
  // Hands the waiting picture (if any) on, converted here or by the converter thread.
  void showWaiting(Stream& stream);
  ConverterThread* converterThread(const Stream& stream) const;
  void hand(Stream& stream, platform::Image picture);  // thread: playback or converter
  void receivePipelined(std::vector<PipelinedPicture>& out);
  Stream& stream(StreamId id) { return id == StreamId::Main ? *main_ : *sub_; }

  platform::PageBridge& bridge_;
  std::unique_ptr<Stream> main_;
  std::unique_ptr<Stream> sub_;
  std::uint64_t nextSerial_ = 1;
  std::unique_ptr<ConverterThread> mainThread_;  // none: the main stream converts here
  bool pipelineOn_ = true;
};

// Runs the decoder's main converter thread for as long as it lives; its end hands on every
// picture queued and joins the thread.
// Thread: the playback thread.
class MainConverterThread {
 public:
  explicit MainConverterThread(FrameDecoder& decoder) : decoder_(decoder) { decoder_.startMainConverter(); }
  ~MainConverterThread() { decoder_.stopMainConverter(); }
  MainConverterThread(const MainConverterThread&) = delete;
  MainConverterThread& operator=(const MainConverterThread&) = delete;

 private:
  FrameDecoder& decoder_;
};

}  // namespace q58::player
