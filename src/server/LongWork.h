#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace q58::server {

// Threads for the commands whose work takes long (whole-file reads, decoding), so that
// the connection queue goes on answering the page's polls meanwhile. Jobs start in the
// order given, at most THREADS at once.
// Thread: run() from any thread; stopAsking() and join() from the owner's. A job runs on
// one of the threads; keepGoing turns false once the owner asks the work to stop.
class LongWork {
 public:
  static constexpr int THREADS = 2;
  using Job = std::function<void(const std::function<bool()>& keepGoing)>;

  LongWork();
  ~LongWork();  // stopAsking() and join()
  LongWork(const LongWork&) = delete;
  LongWork& operator=(const LongWork&) = delete;

  void run(Job job);
  // Running and waiting jobs see keepGoing false from now on; each still runs, briefly,
  // so that whoever waits for its end hears of it.
  void stopAsking();
  // Waits for every job given so far to end.
  void join();

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> waiting_;  // guarded by mutex_
  bool closing_ = false;     // guarded by mutex_: the threads end once nothing waits
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace q58::server
