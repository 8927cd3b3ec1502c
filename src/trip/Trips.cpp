#include "trip/Trips.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "player/PageFormat.h"
#include "player/RecordingIndex.h"
#include "route/TsInput.h"
#include "telemetry/Text.h"

namespace q58::trip {
namespace {

// Bytes a second of each kind of recording holds at the camera's rates, for the estimate of
// a member not read yet: a 16 MiB card unit holds 10 to 13 seconds.
constexpr double RAW_BYTES_PER_SECOND = 16.0 * 1024 * 1024 / 11.5;
constexpr double TS_BYTES_PER_SECOND = 10e6 / 8;
// The longest a card unit's estimate may be: at the lowest rate the camera records, 16 MiB
// hold far less than this. Record times further apart come from a damaged mark table.
constexpr double UNIT_MAX_SECONDS = 600.0;
// Joined signals kept for the trips asked last.
constexpr std::size_t JOINED_KEPT = 4;

bool isTs(const std::string& path) {
  if (path.size() < 3) return false;
  // Only the last three characters are compared, in lower case, so ".TS" and ".ts" are the same
  // kind.
  std::string tail = path.substr(path.size() - 3);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".ts";
}

// The length of a .TS file's pictures, from its container; none when it cannot be opened.
// Opened as a file the lists name: through the platform's opener, never by libavformat.
std::optional<double> tsDuration(const std::string& path) {
  AVFormatContext* context = nullptr;
  if (!route::openTsInput(path, context).ok()) return std::nullopt;
  std::optional<double> duration;
  if (avformat_find_stream_info(context, nullptr) >= 0 && context->duration != AV_NOPTS_VALUE &&
      context->duration > 0) {
    duration = static_cast<double>(context->duration) / AV_TIME_BASE;
  }
  route::closeTsInput(context);
  return duration;
}

// A file's identity: device, inode, size and modification time, read from one descriptor.
struct FileIdentity {
  // Size and modification time are part of the key, so a file written again under the same path
  // gets a new key and is read afresh.
  std::string key;
  double size = 0;
  double modified = 0;
};
std::optional<FileIdentity> identityOf(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then turns away. fstat on the
  // descriptor describes the very file opened, even if the path is replaced meanwhile.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.key = "file:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
           ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  id.size = static_cast<double>(st.st_size);
  id.modified = static_cast<double>(st.st_mtim.tv_sec);
  return id;
}

std::string hex(const card::Bytes4& bytes) {
  // Eight hex digits and the closing null.
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string cardKey(const card::CardUnit& unit) {
  char text[96];
  std::snprintf(text, sizeof text, "card:%u:%lld:%lld:%s:%s", unit.unit, static_cast<long long>(unit.firstRecordTime),
                static_cast<long long>(unit.lastRecordTime), hex(unit.firstSerial).c_str(), hex(unit.lastSerial).c_str());
  return text;
}

// Copies bytes [offset, offset + length) of one file into a new file at path.
bool copyRange(int from, std::int64_t offset, std::int64_t length, const std::string& path) {
  // One path may be used for one copy after another; O_TRUNC drops what the last one left.
  platform::UniqueFd to(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!to.valid()) return false;
  loff_t in = offset;
  while (length > 0) {
    // With an offset pointer the call advances in and leaves from's own position alone; the output
    // goes on at to's position. It may copy less than asked, hence the loop.
    const ssize_t n = ::copy_file_range(from, &in, to.get(), nullptr, static_cast<std::size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the source ended before length bytes were copied; a short copy counts as a failure.
    if (n <= 0) return false;
    length -= n;
  }
  return true;
}

}  // namespace

std::optional<MemberFacts> readMemberFacts(const std::string& path, const std::function<bool()>& keepGoing) {
  MemberFacts facts;
  if (isTs(path)) {
    const std::optional<double> duration = tsDuration(path);
    if (!duration) return std::nullopt;
    facts.duration = *duration;
  }
  // A raw recording's route reads its key-frame index, which gives its length too: one
  // reading of the file for both.
  std::optional<route::Route> route = route::readRoute(path, keepGoing);
  if (!route || (keepGoing && !keepGoing())) return std::nullopt;
  if (!isTs(path)) facts.duration = route->picturesSeconds;
  facts.route = std::move(*route);
  facts.signals = std::make_shared<const events::Signals>(events::signalsOf(facts.route));
  if (const route::RoutePoint* first = facts.route.first(); first && std::isfinite(first->utc)) {
    // Fixes carry milliseconds, pictures come every 33 ms: the difference is good to 10 ms.
    facts.start = std::round((first->utc - first->seconds) * 100.0) / 100.0;
  }
  return facts;
}

Trips::Trips(Config config) : config_(std::move(config)) {
  if (!config_.cardUnits) config_.cardUnits = card::listedCardUnits;
  // A run holds at least one unit, so 0 becomes 1.
  config_.runUnits = std::clamp<std::uint32_t>(config_.runUnits, 1, 256);
  // Started last, since run uses config_ and the other members from its first moment.
  worker_ = std::thread([this] { run(); });
}

Trips::~Trips() {
  {
    // Set under the lock, so the worker cannot check the flag, miss the notification and then
    // sleep for good. A read in progress sees the flag through keepGoing; join waits for that.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::shared_ptr<const std::vector<Trips::Source>> Trips::cardGroupHolding(const std::string& path) {
  const auto units = config_.cardUnits();
  if (!units || units->empty()) return nullptr;
  std::lock_guard lock(groupsMutex_);
  if (cardGroups_.units != units) {
    cardGroups_ = CardGroups{units, {}, {}};
    cardGroups_.indexOf.reserve(units->size());
    for (std::size_t i = 0; i < units->size(); ++i) cardGroups_.indexOf.emplace((*units)[i].path, i);
  }
  const auto at = cardGroups_.indexOf.find(path);
  if (at == cardGroups_.indexOf.end()) return nullptr;
  // The group: from the last marked unit at or before it to the next marked one.
  std::size_t first = at->second;
  while (first > 0 && !(*units)[first].marked) --first;
  std::shared_ptr<const std::vector<Source>>& kept = cardGroups_.groups[first];
  if (kept) return kept;
  std::size_t end = first + 1;
  while (end < units->size() && !(*units)[end].marked) ++end;
  auto group = std::make_shared<std::vector<Source>>();
  group->reserve(end - first);
  for (std::size_t k = first; k < end; ++k) {
    const card::CardUnit& u = (*units)[k];
    Source s;
    s.path = u.path;
    s.key = cardKey(u);
    // In floating point: record times of a damaged table may lie anywhere.
    const double recorded = static_cast<double>(u.lastRecordTime) - static_cast<double>(u.firstRecordTime) + 1.0;
    s.estimate = std::clamp(recorded, 1.0, UNIT_MAX_SECONDS);
    s.estimatedStart = static_cast<double>(u.firstRecordTime);
    s.cardUnit = u.unit;
    group->push_back(std::move(s));
  }
  kept = std::move(group);
  return kept;
}

std::shared_ptr<const std::vector<Trips::Source>> Trips::groupHolding(const std::string& path) {
  // The card's units, when path is one of them.
  if (auto group = cardGroupHolding(path)) return group;
  // The files: the opened ones, then those found at start.
  const std::shared_ptr<const pagescripts::RecordingList> disk = config_.lists.disk();
  const pagescripts::RecordingList* lists[] = {disk.get(), &config_.lists.discovery};
  for (const pagescripts::RecordingList* list : lists) {
    const auto at = std::find(list->path.begin(), list->path.end(), path);
    if (at == list->path.end() || list->display.size() != list->path.size()) continue;
    const auto [first, end] = groupAround(list->display, static_cast<std::size_t>(at - list->path.begin()));
    auto group = std::make_shared<std::vector<Source>>();
    for (std::size_t k = first; k < end; ++k) {
      Source s;
      s.path = list->path[k];
      if (const auto id = identityOf(s.path)) {
        s.key = id->key;
        const bool ts = isTs(s.path);
        const double payload = ts ? id->size : std::max(0.0, id->size - static_cast<double>(player::RECORDING_LEAD_IN));
        s.estimate = payload / (ts ? TS_BYTES_PER_SECOND : RAW_BYTES_PER_SECOND);
        s.estimatedStart = id->modified - s.estimate;  // written until its end
      }
      group->push_back(std::move(s));
    }
    return group;
  }
  return nullptr;
}

bool Trips::queue(const Source& source) {
  if (source.key.empty() || facts_.count(source.key) || pending_.count(source.key)) return false;
  if (source.cardUnit && config_.card == nullptr) return false;
  pending_[source.key] = true;
  jobs_.push_back(Job{source.key, source.path, source.cardUnit});
  return true;
}

std::shared_ptr<const Trips::Snapshot> Trips::snapshotOf(const std::string& path) {
  const std::shared_ptr<const std::vector<Source>> group = groupHolding(path);
  if (!group) return nullptr;
  bool queued = false;
  std::shared_ptr<const Snapshot> made;
  {
    std::lock_guard lock(mutex_);
    // Nothing stored since: the same trip, without going through its members again.
    if (last_ && last_->group == group && last_->version == version_) return last_;
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->group = group;
    snapshot->version = version_;
    Trip& trip = snapshot->trip;
    trip.members.reserve(group->size());
    for (const Source& s : *group) {
      Member m;
      m.path = s.path;
      m.duration = s.estimate;
      if (!s.key.empty()) {
        auto [seen, added] = keyOfPath_.try_emplace(s.path, s.key);
        if (!added && seen->second != s.key) seen->second = s.key;
      }
      if (auto known = facts_.find(s.key); !s.key.empty() && known != facts_.end() && !known->second->failed) {
        m.duration = known->second->duration;
        m.estimated = false;
      } else if (!s.key.empty() && !facts_.count(s.key) && !pending_.count(s.key)) {
        queued = queue(s) || queued;
      }
      trip.members.push_back(std::move(m));
    }
    if (!group->empty()) {
      const Source& first = group->front();
      auto known = facts_.find(first.key);
      trip.start = known != facts_.end() && std::isfinite(known->second->start) ? known->second->start
                                                                               : first.estimatedStart;
    }
    trip.layOut();
    last_ = made = std::move(snapshot);
  }
  if (queued) changed_.notify_all();
  return made;
}

std::optional<Trip> Trips::tripHolding(const std::string& path) {
  const std::shared_ptr<const Snapshot> snapshot = snapshotOf(path);
  if (!snapshot) return std::nullopt;
  return snapshot->trip;
}

std::optional<std::string> Trips::tripJsonOf(const std::string& path) {
  const std::shared_ptr<const Snapshot> snapshot = snapshotOf(path);
  if (!snapshot) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (jsonOf_ == snapshot) return *json_;
  }
  auto json = std::make_shared<const std::string>(tripJson(snapshot->trip));
  std::lock_guard lock(mutex_);
  jsonOf_ = snapshot;
  json_ = json;
  return *json;
}

std::optional<std::string> Trips::routeJsonOf(const std::string& path) {
  const std::shared_ptr<const Snapshot> snapshot = snapshotOf(path);
  if (!snapshot) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (routeOf_ == snapshot) return *routeJson_;
  }
  auto json = std::make_shared<const std::string>(routeJson(snapshot->trip));
  std::lock_guard lock(mutex_);
  routeOf_ = snapshot;
  routeJson_ = json;
  return *json;
}

std::string Trips::routeJson(const Trip& trip) {
  std::vector<route::PlacedRoute> placed;
  std::vector<std::shared_ptr<const MemberFacts>> held;  // the routes stay while joined
  std::vector<std::size_t> firstPoints;
  std::size_t points = 0, read = 0;
  bool complete = false;
  {
    std::lock_guard lock(mutex_);
    for (const Member& m : trip.members) {
      firstPoints.push_back(points);
      const auto key = keyOfPath_.find(m.path);
      const auto known = key == keyOfPath_.end() ? facts_.end() : facts_.find(key->second);
      if (known == facts_.end()) {
        placed.push_back({m.offset, nullptr});
        continue;
      }
      ++read;
      held.push_back(known->second);
      placed.push_back({m.offset, known->second->failed ? nullptr : &known->second->route});
      points += known->second->route.pointCount();
    }
    complete = allRead(trip);
  }
  // A drive's fixes go on from one member into the next: one line, and the step between
  // them driven, unless a fix was lost or is a jump.
  const route::Route joined = route::joinRoutes(placed, /*withGyro=*/false);
  const double distance = joined.distanceMetres, topSpeed = joined.topSpeedKmh;
  std::string out = route::routeGeoJson(joined);
  // Each member's first point, counted among the positions written.
  const std::vector<bool> written = route::writtenPositions(joined);
  std::vector<std::size_t> writtenBefore(written.size() + 1, 0);
  for (std::size_t i = 0; i < written.size(); ++i) writtenBefore[i + 1] = writtenBefore[i] + (written[i] ? 1 : 0);
  for (std::size_t& first : firstPoints) first = writtenBefore[std::min(first, written.size())];
  std::string extra = R"(,"members":[)";
  for (std::size_t k = 0; k < firstPoints.size(); ++k) extra += (k ? "," : "") + std::to_string(firstPoints[k]);
  extra += R"(],"read":)" + std::to_string(read) + R"(,"total":)" + std::to_string(trip.members.size()) +
           R"(,"complete":)" + (complete ? "true" : "false");
  // The figures of the trip's row in the list: its times, and over the members read, the
  // distance in metres and the top speed in km/h.
  const std::string start = route::isoTime(trip.start);
  extra += R"(,"tripStart":)" + (start.empty() ? std::string("null") : "\"" + start + "\"") +
           R"(,"tripDuration":)" + telemetry::text::fixed(trip.duration(), 3) + R"(,"distance":)" +
           telemetry::text::fixed(distance, 0) + R"(,"topSpeed":)" + telemetry::text::fixed(topSpeed, 1);
  // routeGeoJson ends with the properties object, its feature, the features and the collection.
  out.insert(out.size() - 4, extra);
  return out;
}

std::optional<Trips::TripSignals> Trips::signalsOf(const std::string& path) {
  const std::shared_ptr<const Snapshot> snapshot = snapshotOf(path);
  if (!snapshot) return std::nullopt;
  const Trip& trip = snapshot->trip;
  TripSignals out;
  {
    std::lock_guard lock(mutex_);
    if (!allRead(trip)) return out;
    // What the joined signals are made of: each member's facts and offset.
    auto factsOf = [&](const Member& m) {
      const auto key = keyOfPath_.find(m.path);
      return key == keyOfPath_.end() ? facts_.end() : facts_.find(key->second);
    };
    if (signedOf_ != snapshot) {
      signature_.clear();
      for (const Member& m : trip.members) {
        const auto known = factsOf(m);
        signature_ += known == facts_.end() ? std::string("-") : known->first;
        signature_ += '@' + telemetry::text::fixed(m.offset, 3) + '\n';
      }
      signedOf_ = snapshot;
    }
    for (const auto& [signature, signals] : joined_) {
      if (signature == signature_) {
        out.signals = signals;
        out.complete = true;
        return out;
      }
    }
    if (!toJoin_ || toJoin_->signature != signature_) {
      Joining joining{signature_, {}};
      for (const Member& m : trip.members) {
        const auto known = factsOf(m);
        joining.members.emplace_back(m.offset, known == facts_.end() ? nullptr : known->second);
      }
      toJoin_ = std::move(joining);
    }
  }
  changed_.notify_all();
  return out;
}

// Every member queued has been read or given up (one never queued has nothing to read:
// a missing file, a card unit without a reader).
bool Trips::allRead(const Trip& trip) const {
  // The caller holds mutex_.
  for (const Member& m : trip.members) {
    const auto key = keyOfPath_.find(m.path);
    if (key != keyOfPath_.end() && pending_.count(key->second)) return false;
  }
  return true;
}

bool Trips::waitUntilRead(const Trip& trip, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false when the time runs out first. store notifies after each member, and the
  // condition is checked with the lock held.
  return changed_.wait_for(lock, timeout, [&] { return allRead(trip); });
}

void Trips::setPlaying(std::string memberPath) {
  std::lock_guard lock(mutex_);
  playing_ = std::move(memberPath);
}

std::string Trips::playingPath() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, as playing_ may change once the lock is released.
  return playing_;
}

void Trips::store(const std::string& key, std::optional<MemberFacts> facts) {
  {
    std::lock_guard lock(mutex_);
    pending_.erase(key);
    if (stopping_) return;
    if (!facts) {
      facts = MemberFacts{};
      facts->failed = true;
    }
    facts_[key] = std::make_shared<const MemberFacts>(std::move(*facts));
    ++version_;
  }
  changed_.notify_all();
}

// What the code under a reading throws fails that member only: the worker goes on.
std::optional<MemberFacts> Trips::readGuarded(const std::string& path, const std::function<bool()>& keepGoing) {
  try {
    return readMemberFacts(path, keepGoing);
  } catch (const std::exception& error) {
    log::system("Trip member {} cannot be read: {}", path, error.what());
  } catch (...) {
    log::system("Trip member {} cannot be read", path);
  }
  return std::nullopt;
}

void Trips::join(Joining joining) {
  std::shared_ptr<const events::Signals> signals;
  try {
    std::vector<route::PlacedRoute> placed;
    for (const auto& [offset, facts] : joining.members) {
      placed.push_back({offset, facts && !facts->failed ? &facts->route : nullptr});
    }
    signals = std::make_shared<const events::Signals>(events::signalsOf(route::joinRoutes(placed)));
  } catch (const std::exception& error) {
    log::system("No events for the trip of {} members: {}", joining.members.size(), error.what());
  } catch (...) {
    log::system("No events for the trip of {} members", joining.members.size());
  }
  // A trip whose signals cannot be made has none: it is complete all the same.
  if (!signals) signals = std::make_shared<const events::Signals>();
  {
    std::lock_guard lock(mutex_);
    joined_.emplace_back(joining.signature, std::move(signals));
    if (joined_.size() > JOINED_KEPT) joined_.pop_front();
    if (toJoin_ && toJoin_->signature == joining.signature) toJoin_.reset();
  }
  changed_.notify_all();
}

void Trips::run() {
  auto keepGoing = [this] {
    std::lock_guard lock(mutex_);
    return !stopping_;
  };
  for (;;) {
    std::vector<Job> batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty() || toJoin_; });
      if (stopping_) return;
      if (jobs_.empty()) {
        // Every member asked for is read: the trip's signals, joined.
        Joining joining = std::move(*toJoin_);
        toJoin_.reset();
        lock.unlock();
        join(std::move(joining));
        continue;
      }
      batch.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
      // A run of the card's units that follow one another: one copy for all of them.
      while (batch.front().cardUnit && !jobs_.empty() && jobs_.front().cardUnit &&
             *jobs_.front().cardUnit == *batch.back().cardUnit + 1 && batch.size() < config_.runUnits) {
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      // Files two at a time: a member's reading is one core's scan, and there are two.
      if (!batch.front().cardUnit && !jobs_.empty() && !jobs_.front().cardUnit) {
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
    }
    if (batch.front().cardUnit) {
      readCardRun(std::move(batch));
      continue;
    }
    auto read = [this, &keepGoing](const Job& job) {
      const auto began = std::chrono::steady_clock::now();
      std::optional<MemberFacts> facts = readGuarded(job.path, keepGoing);
      log::system("Trip member {}: {} s, {} points, {} ms", job.path, facts ? facts->duration : 0.0,
                  facts ? facts->route.pointCount() : 0,
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
      return facts;
    };
    std::future<std::optional<MemberFacts>> second;
    if (batch.size() > 1) {
      try {
        second = std::async(std::launch::async, read, std::cref(batch[1]));
      } catch (const std::system_error& error) {
        // No thread to be had: the second is read after the first.
        log::system("Trip member {} waits for a thread: {}", batch[1].path, error.what());
        second = std::async(std::launch::deferred, read, std::cref(batch[1]));
      }
    }
    std::optional<MemberFacts> facts = read(batch[0]);
    if (!keepGoing()) return;  // the helper's reading ends too, and is waited for
    store(batch[0].key, std::move(facts));
    if (second.valid()) {
      std::optional<MemberFacts> secondFacts = second.get();
      if (!keepGoing()) return;
      store(batch[1].key, std::move(secondFacts));
    }
  }
}

void Trips::readCardRun(std::vector<Job> run) {
  const std::uint32_t first = *run.front().cardUnit;
  const auto count = static_cast<std::uint32_t>(run.size());
  const std::string& runPath = config_.routeChunkPath;
  card::ReadOutcome outcome = card::ReadOutcome::Failed;
  try {
    outcome = config_.card->readCardUnitsInto(first, count, runPath);
  } catch (const std::exception& error) {
    log::system("Trip card units {} to {} cannot be copied: {}", first, first + count - 1, error.what());
  } catch (...) {
    log::system("Trip card units {} to {} cannot be copied", first, first + count - 1);
  }
  platform::UniqueFd fd(::open(runPath.c_str(), O_RDONLY | O_CLOEXEC));
  // Each unit is read from a chunk file of its own, as the player reads it.
  const std::string unitPath = runPath + "-unit.sd";
  // A run that failed (a card or image that ends inside it, a read error) is read again
  // unit by unit, so that one bad unit spoils only itself.
  const bool unitByUnit = outcome != card::ReadOutcome::Succeeded && run.size() > 1;
  if (unitByUnit) log::system("Trip card units {} to {}: read again one by one", first, first + count - 1);
  for (std::size_t i = 0; i < run.size(); ++i) {
    std::optional<MemberFacts> facts;
    const bool copied =
        unitByUnit ? config_.card->readCardUnitsInto(first + static_cast<std::uint32_t>(i), 1, unitPath) ==
                         card::ReadOutcome::Succeeded
                   : outcome == card::ReadOutcome::Succeeded && fd.valid() &&
                         copyRange(fd.get(), static_cast<std::int64_t>(i * card::CARD_UNIT_SIZE),
                                   static_cast<std::int64_t>(card::CARD_UNIT_SIZE), unitPath);
    if (copied) {
      facts = readGuarded(unitPath, [this] {
        std::lock_guard lock(mutex_);
        return !stopping_;
      });
    }
    log::system("Trip card unit {}: {}", first + i, facts ? std::to_string(facts->duration) + " s" : "not read");
    if (i + 1 == run.size()) {
      // The copies go before the run shows as read.
      ::unlink(unitPath.c_str());
      fd.reset();
      ::unlink(runPath.c_str());
    }
    store(run[i].key, std::move(facts));
  }
}

}  // namespace q58::trip
