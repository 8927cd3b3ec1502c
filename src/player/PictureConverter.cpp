#include "player/PictureConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libswscale/swscale.h>
}

namespace q58::player {
namespace {

// Row alignment of the RGB images, as the scaler's buffers had it when they came from
// av_image_alloc.
constexpr int ROW_ALIGN = 32;
// Bytes the image keeps beyond its last row, as av_image_alloc does: a vector store of
// the scaler may reach a little past the last pixel.
constexpr std::size_t TAIL_BYTES = ROW_ALIGN;

}  // namespace

DecodedPicture::~DecodedPicture() { av_frame_free(&frame); }

RgbConverter::~RgbConverter() { sws_freeContext(sws_); }

void RgbConverter::reset() {
  sws_freeContext(sws_);
  sws_ = nullptr;
}

std::optional<int> RgbConverter::lineSize(int width, int height) {
  if (width <= 0 || height <= 0 ||
      av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0) {
    return std::nullopt;
  }
  int lines[4] = {};
  if (av_image_fill_linesizes(lines, AV_PIX_FMT_RGB24, FFALIGN(width, 8)) < 0) return std::nullopt;
  return FFALIGN(lines[0], ROW_ALIGN);
}

std::optional<platform::Image> RgbConverter::convert(const AVFrame& picture, int width, int height) {
  if (picture.width <= 0 || picture.height <= 0) return std::nullopt;
  const std::optional<int> stride = lineSize(width, height);
  if (!stride) return std::nullopt;
  // The scaler reads the decoded picture at the size and format it really has; an output
  // size that disagrees with the stream scales, never changes the bytes read.
  sws_ = sws_getCachedContext(sws_, picture.width, picture.height, static_cast<AVPixelFormat>(picture.format), width,
                              height, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (sws_ == nullptr) return std::nullopt;

  platform::Image image;
  image.width = width;
  image.height = height;
  image.bytesPerRow = *stride;
  const std::size_t size = static_cast<std::size_t>(*stride) * static_cast<std::size_t>(height);
  image.rgb.reserve(size + TAIL_BYTES);
  image.rgb.resize(size);
  std::uint8_t* const planes[4] = {image.rgb.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {*stride, 0, 0, 0};
  sws_scale(sws_, picture.data, picture.linesize, 0, picture.height, planes, strides);
  return image;
}

ConverterThread::ConverterThread(Hand hand) : hand_(std::move(hand)), ring_(QUEUE_LENGTH) {
  thread_ = std::thread([this] { run(); });
}

ConverterThread::~ConverterThread() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();  // the thread hands on what is queued before it ends
}

void ConverterThread::convert(std::shared_ptr<const DecodedPicture> picture, int width, int height) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ < ring_.size(); });
  ring_[(head_ + count_) % ring_.size()] = Job{std::move(picture), width, height};
  ++count_;
  lock.unlock();
  changed_.notify_all();
}

void ConverterThread::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ == 0; });
}

void ConverterThread::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return count_ > 0 || ending_; });
      if (count_ == 0) return;  // ending, and nothing left
      job = std::move(ring_[head_]);
    }
    if (job.picture) {
      if (std::optional<platform::Image> image = converter_.convert(*job.picture->frame, job.width, job.height)) {
        hand_(std::move(*image));
      }
    }
    job.picture.reset();  // the decoder's buffer is free again before the place is
    {
      std::lock_guard lock(mutex_);
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    changed_.notify_all();
  }
}

}  // namespace q58::player
