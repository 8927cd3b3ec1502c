#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "player/FrameDecoder.h"
#include "player/PlaybackClock.h"

namespace q58::player {

// Decodes the sub stream on a thread of its own, so that the two streams decode side by
// side. Main-stream calls pass straight to the next sink on the caller's thread; sub
// sizes and sub frames are copied into a bounded queue and handed to the next sink, in
// the order given, by the sub thread. When the queue is full the caller waits for a
// free place, so memory stays bounded however fast the pages are read.
// Thread: one thread (the playback thread) calls the FrameSink operations and drain();
// the destructor drains the queue and joins the sub thread.
class SubStreamThread final : public FrameSink {
 public:
  static constexpr std::size_t QUEUE_LENGTH = 8;  // sub frames waiting at most

  explicit SubStreamThread(FrameSink& next);
  ~SubStreamThread() override;
  SubStreamThread(const SubStreamThread&) = delete;
  SubStreamThread& operator=(const SubStreamThread&) = delete;

  void setMainAvCodecContextWidth(int width, int andHeight) override;
  void setSubAvCodecContextWidth(int width, int andHeight) override;
  void makeH264MainFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) override;
  void makeH264SubFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) override;
  // The sub stream's flush is queued behind its frames like them.
  void flushFrames(StreamId stream, bool andShow) override;
  // Kept pictures (reverse play, frame steps): the main stream's go straight on, the sub
  // stream's once its queue is drained, so that its pictures keep their order.
  bool keepsPictures() const override { return next_.keepsPictures(); }
  std::optional<KeptPicture> makeH264FramesKeeping(StreamId stream, const std::uint8_t* frame, std::int32_t withLength,
                                                   bool andShow) override {
    if (stream == StreamId::Sub) drain();
    return next_.makeH264FramesKeeping(stream, frame, withLength, andShow);
  }
  void primeH264Frame(StreamId stream, const std::uint8_t* frame, std::int32_t withLength) override {
    if (stream == StreamId::Sub) drain();
    next_.primeH264Frame(stream, frame, withLength);
  }
  void showKeptPicture(StreamId stream, const KeptPicture& picture) override {
    if (stream == StreamId::Sub) drain();
    next_.showKeptPicture(stream, picture);
  }

  // The main pipeline is the next sink's, called on the caller's thread.
  bool decodesPipelined() const override { return next_.decodesPipelined(); }
  void decodeMainPipelined(const std::uint8_t* frame, std::int32_t withLength, std::uint64_t ticket,
                           std::vector<PipelinedPicture>& out) override {
    next_.decodeMainPipelined(frame, withLength, ticket, out);
  }
  void drainMainPipeline(std::vector<PipelinedPicture>& out) override { next_.drainMainPipeline(out); }
  void flushMainPipeline() override { next_.flushMainPipeline(); }

  // The sub queue drained, then the next sink caught up.
  void catchUp() override {
    drain();
    next_.catchUp();
  }

  // Returns once everything queued so far has been handed on. Afterwards the caller may
  // use the sub decoder directly until it queues again.
  void drain();

 private:
  struct Job {
    enum class Kind { Size, Frame, Flush } kind = Kind::Frame;
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes;  // capacity kept between uses
    std::int32_t length = 0;
    bool show = false;
  };
  Job& reserve();  // the next free place, waiting for one when the queue is full
  void publish();
  void run();

  FrameSink& next_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> ring_;
  std::size_t head_ = 0;   // next job the sub thread takes; guarded by mutex_
  std::size_t count_ = 0;  // jobs queued, the one being handed on included; guarded by mutex_
  bool ending_ = false;    // guarded by mutex_
  std::thread thread_;
};

// The playback clock, with the frame sink catching up before every sleep: whenever the
// playback thread waits (pacing, a pause, a step or a seek taken while paused), every
// frame read so far has been decoded and its picture handed on by the sub and converter
// threads, so the pictures keep the order and timing they had on one thread. Unpaced
// reading never sleeps and never waits for them.
// Thread: the playback thread.
class CatchUpClock final : public PlaybackClock {
 public:
  CatchUpClock(PlaybackClock& clock, FrameSink& frames) : clock_(clock), frames_(frames) {}
  TimePoint now() override { return clock_.now(); }
  void sleepFor(Duration duration) override {
    frames_.catchUp();
    clock_.sleepFor(duration);
  }

 private:
  PlaybackClock& clock_;
  FrameSink& frames_;
};

}  // namespace q58::player
