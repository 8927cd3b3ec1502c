#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Image.h"

struct AVFrame;
struct SwsContext;

namespace q58::player {

// A decoder's output picture (YUV). Holds its own reference to the decoder's buffers, so
// the decoder goes on with fresh ones and the picture stays as it is for as long as it
// is held; the decoder never writes into a buffer it has handed out.
struct DecodedPicture {
  explicit DecodedPicture(AVFrame* f) : frame(f) {}
  ~DecodedPicture();
  DecodedPicture(const DecodedPicture&) = delete;
  DecodedPicture& operator=(const DecodedPicture&) = delete;
  AVFrame* frame;
};

// Converts decoded pictures to packed RGB images of a given size with libswscale, writing
// straight into the image's own bytes. Keeps its scaler between pictures of the same
// sizes and format. The line size is the one av_image_alloc would give (rows aligned
// for the scaler's vector stores), so images look the same whichever way they were made.
// Thread: one thread at a time.
class RgbConverter {
 public:
  RgbConverter() = default;
  ~RgbConverter();
  RgbConverter(const RgbConverter&) = delete;
  RgbConverter& operator=(const RgbConverter&) = delete;

  // None when either size is empty or the scaler cannot be made for the picture's format.
  std::optional<platform::Image> convert(const AVFrame& picture, int width, int height);
  // Forgets the scaler, so the next picture gets a fresh one.
  void reset();

  // The bytes of one RGB row at width, none when width x height is not a valid picture size.
  static std::optional<int> lineSize(int width, int height);

 private:
  SwsContext* sws_ = nullptr;
};

// Converts pictures to RGB and hands them on, in the order given, on a thread of its own,
// so the thread that decodes goes on with the next frame meanwhile. At most QUEUE_LENGTH
// pictures wait; a caller finding the queue full waits for room, so the decoder's buffers
// held by waiting pictures stay bounded.
// Thread: one thread queues and drains; hand runs on the converter thread. The destructor
// converts and hands on what is queued, then joins the thread.
class ConverterThread {
 public:
  static constexpr std::size_t QUEUE_LENGTH = 2;
  using Hand = std::function<void(platform::Image)>;

  explicit ConverterThread(Hand hand);
  ~ConverterThread();
  ConverterThread(const ConverterThread&) = delete;
  ConverterThread& operator=(const ConverterThread&) = delete;

  // Queues picture to be converted at width x height and handed on.
  void convert(std::shared_ptr<const DecodedPicture> picture, int width, int height);
  // Returns once every picture queued so far has been handed on.
  void drain();

 private:
  struct Job {
    std::shared_ptr<const DecodedPicture> picture;
    int width = 0;
    int height = 0;
  };
  void run();

  Hand hand_;
  RgbConverter converter_;  // used by the converter thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> ring_;
  std::size_t head_ = 0;   // next job the thread takes; guarded by mutex_
  std::size_t count_ = 0;  // jobs queued, the one being converted included; guarded by mutex_
  bool ending_ = false;    // guarded by mutex_
  std::thread thread_;
};

}  // namespace q58::player
