/*
 * Answers a trip's events and G-force line from signals kept in memory, while one worker thread
 * reads the routes that are missing. A query turns its path into members, uses those whose key is
 * in read_ and puts the others in jobs_. The worker reads a job's file unlocked, then stores the
 * outcome under the same key. changed_ wakes both the worker and waitUntilRead.
 */
#include "server/EventsService.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/Log.h"
#include "telemetry/Text.h"

namespace q58::server {

// worker_ is the last field declared, so the mutex, queue and flag that run uses exist before the
// thread starts.
EventsService::EventsService(std::function<events::Thresholds()> thresholds, MembersOf members, SignalsOf signalsOf)
    : thresholds_(std::move(thresholds)),
      members_(std::move(members)),
      signalsOf_(std::move(signalsOf)),
      worker_([this] { run(); }) {}

EventsService::~EventsService() {
  {
    // Setting the flag under the lock keeps the worker from missing the wake between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::vector<EventsService::Member> EventsService::membersOf(const std::string& path) const {
  if (members_) {
    std::vector<Member> members = members_(path);
    if (!members.empty()) return members;
  }
  std::string file = path;
  // A path "/c/x.bin?2" gives the file "/c/x.bin" and keeps "/c/x.bin?2" as the name.
  if (const std::size_t mark = file.find('?'); mark != std::string::npos) file.resize(mark);
  return {{file, path, 0.0}};
}

std::string EventsService::keyOf(const Member& member) {
  // Attributes only: a few microseconds, fine on the connection queue.
  struct stat info {};
  if (::stat(member.path.c_str(), &info) != 0) return {};
  // Size and modification time are in the key, so a file that grew or was rewritten counts as
  // unread and is queued again.
  return member.name + '\n' + std::to_string(info.st_size) + '\n' + std::to_string(info.st_mtim.tv_sec) + '.' +
         std::to_string(info.st_mtim.tv_nsec);
}

std::vector<std::pair<double, std::shared_ptr<const events::Signals>>> EventsService::readMembers(
    const std::string& path) {
  if (signalsOf_) {
    if (auto kept = signalsOf_(path)) return std::move(*kept);
  }
  const std::vector<Member> members = membersOf(path);
  std::vector<std::pair<double, std::shared_ptr<const events::Signals>>> out;
  {
    std::lock_guard lock(mutex_);
    for (const Member& member : members) {
      const std::string key = keyOf(member);
      if (key.empty()) continue;
      if (const auto it = read_.find(key); it != read_.end()) {
        // A null entry is a file that could not be read: it is left out and not queued again while
        // its key stays the same.
        if (it->second) out.emplace_back(member.offset, it->second);
        continue;
      }
      // insert reports false for a key already waiting or being read, so repeated queries add no
      // second job.
      if (queued_.insert(key).second) jobs_.emplace_back(key, member.path);
    }
  }
  changed_.notify_all();
  return out;
}

std::string EventsService::eventsJson(const std::string& path) {
  const events::Thresholds thresholds = thresholds_ ? thresholds_() : events::Thresholds{};
  std::vector<std::pair<double, std::vector<events::Event>>> found;
  // The scan runs on each call, so changed thresholds take effect without reading a route again.
  for (const auto& [offset, signals] : readMembers(path)) found.emplace_back(offset, events::findEvents(*signals, thresholds));
  return events::eventsJson(events::inTripTime(found));
}

std::string EventsService::gForceJson(const std::string& path) {
  std::vector<std::pair<double, float>> line;
  for (const auto& [offset, signals] : readMembers(path)) {
    for (const auto& [seconds, g] : signals->gForce) line.emplace_back(seconds + offset, g);
  }
  std::sort(line.begin(), line.end());
  // 3999 samples give a span of 1; 10000 give 10000 / 4000 + 1 = 3, hence 3334 points.
  const std::size_t span = line.size() / GFORCE_MAX_POINTS + 1;
  std::string times, values;
  for (std::size_t i = 0; i < line.size(); i += span) {
    float strongest = 0;
    for (std::size_t k = i; k < std::min(line.size(), i + span); ++k) strongest = std::max(strongest, line[k].second);
    if (!times.empty()) {
      times += ',';
      values += ',';
    }
    times += telemetry::text::fixed(line[i].first, 2);
    values += telemetry::text::fixed(strongest, 3);
  }
  return R"({"times":[)" + times + R"(],"g":[)" + values + "]}";
}

// Queues nothing itself: the members must have been asked for before. Files that are gone have no
// key and are not waited for.
bool EventsService::waitUntilRead(const std::string& path, std::chrono::milliseconds timeout) {
  std::vector<std::string> keys;
  for (const Member& member : membersOf(path)) {
    if (std::string key = keyOf(member); !key.empty()) keys.push_back(std::move(key));
  }
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const std::string& key : keys) {
      if (!read_.count(key)) return false;
    }
    return true;
  });
}

void EventsService::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    const auto [key, path] = jobs_.front();
    jobs_.pop_front();
    // The stop check below locks mutex_ itself, so holding it during the read would deadlock, and
    // would block queries too.
    lock.unlock();
    std::shared_ptr<const events::Signals> signals;
    const std::optional<route::Route> route = route::readRoute(path, [this] {
      std::lock_guard stop(mutex_);
      return !stopping_;
    });
    if (route) signals = std::make_shared<const events::Signals>(events::signalsOf(*route));
    else log::system("No events for {}: it cannot be read", path);
    lock.lock();
    // Both changes happen under one lock, so a query finds the key either queued or read and never
    // starts a second read.
    queued_.erase(key);
    read_[key] = std::move(signals);
    changed_.notify_all();
  }
}

}  // namespace q58::server
