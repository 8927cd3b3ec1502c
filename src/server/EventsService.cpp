/*
 * Answers which events and G-forces belong to a recording path without making the caller wait for
 * a file to be read. Both replies go through find, which asks the trips' reader first, then the
 * kept results, and otherwise queues a job for the one worker thread. The kept results, the queue
 * and the stop flag share a mutex, which the worker lets go while it reads a route.
 */
#include "server/EventsService.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "platform/Log.h"
#include "telemetry/Text.h"

namespace q58::server {

// worker_ is declared last in the class, so the mutex, the queue and the flag exist before run()
// touches them.
EventsService::EventsService(std::function<events::Thresholds()> thresholds, SignalsOf signalsOf)
    : thresholds_(std::move(thresholds)), signalsOf_(std::move(signalsOf)), worker_([this] { run(); }) {}

EventsService::~EventsService() {
  {
    // Set under the mutex, so the worker cannot check the flag, miss the notification and then
    // sleep for good. Jobs still queued are dropped.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::string EventsService::fileOf(const std::string& path) {
  std::string file = path;
  if (const std::size_t mark = file.find('?'); mark != std::string::npos) file.resize(mark);
  return file;
}

std::string EventsService::keyOf(const std::string& path) {
  // Attributes only: a few microseconds, fine on the connection queue.
  struct stat info {};
  if (::stat(fileOf(path).c_str(), &info) != 0) return {};
  // Size and time are part of the key, so a file rewritten under the same name is read again
  // instead of served from the old signals.
  return path + '\n' + std::to_string(info.st_size) + '\n' + std::to_string(info.st_mtim.tv_sec) + '.' +
         std::to_string(info.st_mtim.tv_nsec);
}

EventsService::Found EventsService::find(const std::string& path) {
  if (signalsOf_) {
    if (std::optional<Found> kept = signalsOf_(path)) return std::move(*kept);
  }
  const std::string key = keyOf(path);
  // Nothing there to read: complete, without events.
  if (key.empty()) return {std::make_shared<const events::Signals>(), true};
  {
    std::lock_guard lock(mutex_);
    // A null entry means the reading failed: it is answered as complete with empty signals, so the
    // page stops asking.
    if (const auto it = read_.find(key); it != read_.end()) {
      return {it->second ? it->second : std::make_shared<const events::Signals>(), true};
    }
    // The key stays in queued_ until the result is kept, so repeated polls do not queue the same
    // file twice.
    if (!queued_.insert(key).second) return {};
    jobs_.emplace_back(key, fileOf(path));
  }
  changed_.notify_all();
  return {};
}

EventsService::Answer EventsService::eventsJson(const std::string& path) {
  const Found found = find(path);
  if (!found.complete || !found.signals) return {"[]", false};
  const events::Thresholds thresholds = thresholds_ ? thresholds_() : events::Thresholds{};
  return {events::eventsJson(events::findEvents(*found.signals, thresholds)), true};
}

EventsService::Answer EventsService::gForceJson(const std::string& path) {
  const Found found = find(path);
  if (!found.complete || !found.signals) return {R"({"times":[],"g":[]})", false};
  const std::vector<std::pair<double, float>>& line = found.signals->gForce;
  // Rounded up past the quotient to stay within the limit: 3999 points give span 1, 10000 give
  // span 3 and so 3334 points.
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
  return {R"({"times":[)" + times + R"(],"g":[)" + values + "]}", true};
}

bool EventsService::waitUntilRead(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (find(path).complete) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The trips' worker tells its own waiters, not this one's: looked at again now and then.
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

std::shared_ptr<const events::Signals> EventsService::readSignals(const std::string& file) {
  // What the code under the reading throws fails this file only.
  try {
    // The callback takes mutex_ for itself, so readSignals must be called with it unlocked.
    const std::optional<route::Route> route = route::readRoute(file, [this] {
      std::lock_guard stop(mutex_);
      return !stopping_;
    });
    if (route) return std::make_shared<const events::Signals>(events::signalsOf(*route));
    log::system("No events for {}: it cannot be read", file);
  } catch (const std::exception& error) {
    log::system("No events for {}: {}", file, error.what());
  } catch (...) {
    log::system("No events for {}: its reading failed", file);
  }
  return nullptr;
}

void EventsService::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    const auto [key, file] = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    std::shared_ptr<const events::Signals> signals = readSignals(file);
    lock.lock();
    // Done under the same lock as the next line; otherwise find could see the key in neither place
    // and queue it again.
    queued_.erase(key);
    read_[key] = std::move(signals);
    changed_.notify_all();
  }
}

}  // namespace q58::server
