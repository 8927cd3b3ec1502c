#pragma once
// The events of a trip for "/events.html?trip=P". A trip's members are read by the trips'
// worker, which joins their routes into one signal once all are read; a recording in no
// trip is read here, on a worker thread of its own, and kept with the detector's signals
// per file (its path, size and modification time). Either way a second look costs a scan
// of the signals only, and the command says whether the reading is complete.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "events/Events.h"

namespace q58::server {

// Thread: every operation from any thread; routes are read on the worker.
class EventsService {
 public:
  // The signals of a trip, in trip time; null while complete is false (its members are
  // still being read).
  struct Found {
    std::shared_ptr<const events::Signals> signals;
    bool complete = false;
  };
  // The signals of the trip holding a path, from a reader kept elsewhere (the trips'); none:
  // the path is in no trip, and this service reads it itself.
  using SignalsOf = std::function<std::optional<Found>(const std::string& path)>;

  explicit EventsService(std::function<events::Thresholds()> thresholds, SignalsOf signalsOf = {});
  ~EventsService();  // ends the worker; a route being read is given up
  EventsService(const EventsService&) = delete;
  EventsService& operator=(const EventsService&) = delete;

  // A reply's body and whether it is final: false while the recording or trip is still
  // being read (the body is then empty of events, and the page asks again).
  struct Answer {
    std::string json;
    bool complete = false;
  };
  // The events of the trip holding path as the command's JSON, in trip time. Queues what
  // has not been read; a recording that cannot be read has none.
  Answer eventsJson(const std::string& path);
  // The G-force line of the same trip: {"times":[S,...],"g":[G,...]}, the change the shock
  // detector sees, in trip time, at most GFORCE_MAX_POINTS (each the largest of its span).
  Answer gForceJson(const std::string& path);
  static constexpr std::size_t GFORCE_MAX_POINTS = 4000;
  // Waits until the events of path are complete; false at the timeout.
  bool waitUntilRead(const std::string& path, std::chrono::milliseconds timeout);

 private:
  static std::string fileOf(const std::string& path);  // a card unit path less its "?" and unit
  static std::string keyOf(const std::string& path);   // empty: the file is gone
  // The signals of path, queueing its reading when it has not been read.
  Found find(const std::string& path);
  void run();
  std::shared_ptr<const events::Signals> readSignals(const std::string& file);

  std::function<events::Thresholds()> thresholds_;
  SignalsOf signalsOf_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const events::Signals>> read_;  // guarded by mutex_; null: unreadable
  std::set<std::string> queued_;                                         // guarded
  std::deque<std::pair<std::string, std::string>> jobs_;                 // guarded: key, file
  bool stopping_ = false;                                                // guarded
  std::thread worker_;
};

}  // namespace q58::server
