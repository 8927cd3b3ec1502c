#pragma once
// The events of a trip for "/events.html?trip=P". A member's route is read on a worker
// thread of its own, never on the connection queue, and kept with the detector's signals
// per file (its path, size and modification time), so a second look costs a scan of the
// signals only. The command composes what is read and queues what is not.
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
#include <utility>
#include <vector>

#include "events/Events.h"

namespace q58::server {

// Thread: every operation from any thread; routes are read on the worker.
class EventsService {
 public:
  struct Member {
    std::string path;     // the file holding its pages (a card unit's chunk file)
    std::string name;     // as the lists give it (a card unit path keeps "?" and its unit)
    double offset = 0;    // seconds of trip time before its first picture
  };
  // The members of the trip holding a path; empty: the path alone, at offset 0.
  using MembersOf = std::function<std::vector<Member>(const std::string& path)>;

  // The signals of the read members of the trip holding a path, with their offsets, from
  // a reader kept elsewhere (the trips'); none: the path is in no trip, and this service
  // reads it itself.
  using SignalsOf = std::function<
      std::optional<std::vector<std::pair<double, std::shared_ptr<const events::Signals>>>>(const std::string& path)>;

  explicit EventsService(std::function<events::Thresholds()> thresholds, MembersOf members = {},
                         SignalsOf signalsOf = {});
  ~EventsService();  // ends the worker; a route being read is given up
  EventsService(const EventsService&) = delete;
  EventsService& operator=(const EventsService&) = delete;

  // The events of the trip holding path as the command's JSON, in trip time. Members not
  // read yet are left out and queued; a member that cannot be read has none.
  std::string eventsJson(const std::string& path);
  // The G-force line of the same trip: {"times":[S,...],"g":[G,...]}, the change the shock
  // detector sees, in trip time, at most GFORCE_MAX_POINTS (each the largest of its span).
  std::string gForceJson(const std::string& path);
  static constexpr std::size_t GFORCE_MAX_POINTS = 4000;
  // Waits until every member of the trip holding path has been read; false at the timeout.
  bool waitUntilRead(const std::string& path, std::chrono::milliseconds timeout);

 private:
  std::vector<Member> membersOf(const std::string& path) const;
  static std::string keyOf(const Member& member);  // empty: the file is gone
  // The kept signals of each member with its offset; queues the members not read yet.
  std::vector<std::pair<double, std::shared_ptr<const events::Signals>>> readMembers(const std::string& path);
  void run();

  std::function<events::Thresholds()> thresholds_;
  MembersOf members_;
  SignalsOf signalsOf_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const events::Signals>> read_;  // guarded by mutex_; null: unreadable
  std::set<std::string> queued_;                                         // guarded
  std::deque<std::pair<std::string, std::string>> jobs_;                 // guarded: key, path
  bool stopping_ = false;                                                // guarded
  std::thread worker_;
};

}  // namespace q58::server
