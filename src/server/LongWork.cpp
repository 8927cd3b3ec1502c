/*
 * A fixed set of threads takes jobs from one queue under the mutex and runs them outside it.
 * stopping_ turns keepGoing false; closing_ lets the threads end. Destruction sets them in that
 * order, so that jobs can cut themselves short before they are waited for.
 */
#include "server/LongWork.h"

#include <exception>

#include "platform/Log.h"

namespace q58::server {

LongWork::LongWork() {
  for (int i = 0; i < THREADS; ++i) threads_.emplace_back([this] { serve(); });
}

LongWork::~LongWork() {
  stopAsking();
  join();
}

void LongWork::run(Job job) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(job));
  }
  changed_.notify_one();
}

void LongWork::stopAsking() { stopping_ = true; }

void LongWork::join() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  // A second call, such as the destructor's after an explicit join, finds nothing joinable.
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

void LongWork::serve() {
  const std::function<bool()> keepGoing = [this] { return !stopping_.load(); };
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
      // Emptiness decides, not closing_, so jobs still waiting at shutdown run first.
      if (waiting_.empty()) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A job that throws fails alone: the thread goes on with the next.
    try {
      job(keepGoing);
    } catch (const std::exception& error) {
      log::system("Long work failed: {}", error.what());
    } catch (...) {
      log::system("Long work failed");
    }
  }
}

}  // namespace q58::server
