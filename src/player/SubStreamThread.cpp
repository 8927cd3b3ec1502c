/*
 * Sub-stream calls become jobs in a ring of reused places, and one worker loop replays them on the
 * next sink, while main-stream calls skip the ring. A producer fills its place between reserve()
 * and publish(), and run() gives the place back only after the sink has returned. The mutex guards
 * the indices and the ending flag, not the job contents, which belong to one thread at a time.
 */
#include "player/SubStreamThread.h"

#include <algorithm>

namespace q58::player {

SubStreamThread::SubStreamThread(FrameSink& next) : next_(next), ring_(QUEUE_LENGTH) {
  for (Job& job : ring_) job.bytes.reserve(SUB_FRAME_BUFFER_SIZE);
  // Started last, once the ring has its places, because run() may use them at once.
  thread_ = std::thread([this] { run(); });
}

SubStreamThread::~SubStreamThread() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();  // the sub thread hands on what is queued before it ends
}

void SubStreamThread::setMainAvCodecContextWidth(int width, int andHeight) {
  next_.setMainAvCodecContextWidth(width, andHeight);
}

void SubStreamThread::makeH264MainFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) {
  next_.makeH264MainFrames(frame, withLength, andShow);
}

void SubStreamThread::setSubAvCodecContextWidth(int width, int andHeight) {
  Job& job = reserve();
  job.kind = Job::Kind::Size;
  job.width = width;
  job.height = andHeight;
  publish();
}

void SubStreamThread::makeH264SubFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) {
  Job& job = reserve();
  job.kind = Job::Kind::Frame;
  job.length = withLength;
  job.show = andShow;
  // The bytes are copied, so the caller may reuse its buffer on return. A negative length copies
  // nothing but is still passed on as given.
  job.bytes.assign(frame, frame + std::max<std::int32_t>(withLength, 0));
  publish();
}

void SubStreamThread::flushFrames(StreamId stream, bool andShow) {
  if (stream == StreamId::Main) {
    next_.flushFrames(stream, andShow);
    return;
  }
  Job& job = reserve();
  job.kind = Job::Kind::Flush;
  job.show = andShow;
  publish();
}

void SubStreamThread::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ == 0; });
}

// The place after the queued jobs belongs to the caller until publish(): the sub thread
// never reads past count_.
SubStreamThread::Job& SubStreamThread::reserve() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ < ring_.size(); });
  // With 8 places, head_ 6 and count_ 3 this is place (6 + 3) % 8 = 1.
  return ring_[(head_ + count_) % ring_.size()];
}

void SubStreamThread::publish() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_all();
}

void SubStreamThread::run() {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return count_ > 0 || ending_; });
      if (count_ == 0) return;  // ending, and nothing left
      // The job stays counted while the sink works without the lock, so reserve() cannot hand its
      // place out and drain() cannot return too early.
      job = &ring_[head_];
    }
    if (job->kind == Job::Kind::Size) {
      next_.setSubAvCodecContextWidth(job->width, job->height);
    } else if (job->kind == Job::Kind::Flush) {
      next_.flushFrames(StreamId::Sub, job->show);
    } else {
      next_.makeH264SubFrames(job->bytes.data(), job->length, job->show);
    }
    {
      std::lock_guard lock(mutex_);
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    changed_.notify_all();
  }
}

}  // namespace q58::player
