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

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "player/PageFormat.h"
#include "player/RecordingIndex.h"
#include "telemetry/Text.h"

namespace q58::trip {
namespace {

// Bytes a second of each kind of recording holds at the camera's rates, for the estimate of
// a member not read yet: a 16 MiB card unit holds 10 to 13 seconds.
constexpr double RAW_BYTES_PER_SECOND = 16.0 * 1024 * 1024 / 11.5;
constexpr double TS_BYTES_PER_SECOND = 10e6 / 8;

bool isTs(const std::string& path) {
  if (path.size() < 3) return false;
  std::string tail = path.substr(path.size() - 3);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".ts";
}

// The length of a .TS file's pictures, from its container; none when it cannot be opened.
std::optional<double> tsDuration(const std::string& path) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<double> duration;
  if (avformat_find_stream_info(context, nullptr) >= 0 && context->duration != AV_NOPTS_VALUE &&
      context->duration > 0) {
    duration = static_cast<double>(context->duration) / AV_TIME_BASE;
  }
  avformat_close_input(&context);
  return duration;
}

// A file's identity: device, inode, size and modification time, read from one descriptor.
struct FileIdentity {
  std::string key;
  double size = 0;
  double modified = 0;
};
std::optional<FileIdentity> identityOf(const std::string& path) {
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
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string cardKey(const card::CardUnit& unit) {
  return "card:" + std::to_string(unit.unit) + ":" + std::to_string(unit.firstRecordTime) + ":" +
         std::to_string(unit.lastRecordTime) + ":" + hex(unit.firstSerial) + ":" + hex(unit.lastSerial);
}

// Copies bytes [offset, offset + length) of one file into a new file at path.
bool copyRange(int from, std::int64_t offset, std::int64_t length, const std::string& path) {
  platform::UniqueFd to(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!to.valid()) return false;
  loff_t in = offset;
  while (length > 0) {
    const ssize_t n = ::copy_file_range(from, &in, to.get(), nullptr, static_cast<std::size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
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
  config_.runUnits = std::clamp<std::uint32_t>(config_.runUnits, 1, 256);
  worker_ = std::thread([this] { run(); });
}

Trips::~Trips() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::optional<std::vector<Trips::Source>> Trips::groupHolding(const std::string& path) const {
  // The card's units, when path is one of them.
  if (const auto units = config_.cardUnits(); units) {
    for (std::size_t i = 0; i < units->size(); ++i) {
      if ((*units)[i].path != path) continue;
      std::vector<std::string> marks;
      for (const card::CardUnit& u : *units) marks.push_back(u.marked ? "+" : "");
      const auto [first, end] = groupAround(marks, i);
      std::vector<Source> group;
      for (std::size_t k = first; k < end; ++k) {
        const card::CardUnit& u = (*units)[k];
        Source s;
        s.path = u.path;
        s.key = cardKey(u);
        s.estimate = std::max(1.0, static_cast<double>(u.lastRecordTime - u.firstRecordTime) + 1.0);
        s.estimatedStart = static_cast<double>(u.firstRecordTime);
        s.cardUnit = u.unit;
        group.push_back(std::move(s));
      }
      return group;
    }
  }
  // The files: the opened ones, then those found at start.
  const std::shared_ptr<const pagescripts::RecordingList> disk = config_.lists.disk();
  const pagescripts::RecordingList* lists[] = {disk.get(), &config_.lists.discovery};
  for (const pagescripts::RecordingList* list : lists) {
    const auto at = std::find(list->path.begin(), list->path.end(), path);
    if (at == list->path.end() || list->display.size() != list->path.size()) continue;
    const auto [first, end] = groupAround(list->display, static_cast<std::size_t>(at - list->path.begin()));
    std::vector<Source> group;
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
      group.push_back(std::move(s));
    }
    return group;
  }
  return std::nullopt;
}

void Trips::queue(const Source& source) {
  if (source.key.empty() || facts_.count(source.key) || pending_.count(source.key)) return;
  if (source.cardUnit && config_.card == nullptr) return;
  pending_[source.key] = true;
  jobs_.push_back(Job{source.key, source.path, source.cardUnit});
}

std::optional<Trip> Trips::tripHolding(const std::string& path) {
  std::optional<std::vector<Source>> group = groupHolding(path);
  if (!group) return std::nullopt;
  Trip trip;
  {
    std::lock_guard lock(mutex_);
    for (const Source& s : *group) {
      Member m;
      m.path = s.path;
      m.duration = s.estimate;
      if (!s.key.empty()) keyOfPath_[s.path] = s.key;
      if (auto known = facts_.find(s.key); !s.key.empty() && known != facts_.end() && !known->second->failed) {
        m.duration = known->second->duration;
        m.estimated = false;
      } else {
        queue(s);
      }
      trip.members.push_back(std::move(m));
    }
    if (!group->empty()) {
      const Source& first = group->front();
      auto known = facts_.find(first.key);
      trip.start = known != facts_.end() && std::isfinite(known->second->start) ? known->second->start
                                                                               : first.estimatedStart;
    }
  }
  changed_.notify_all();
  trip.layOut();
  return trip;
}

std::string Trips::routeJson(const Trip& trip) {
  route::Route joined;
  std::vector<std::size_t> firstPoints;
  std::size_t points = 0, read = 0;
  bool complete = false;
  double distance = 0, topSpeed = 0;
  bool lineGoesOn = false;  // the last member read ended inside a line of fixes
  {
    std::lock_guard lock(mutex_);
    for (const Member& m : trip.members) {
      firstPoints.push_back(points);
      const auto key = keyOfPath_.find(m.path);
      const auto known = key == keyOfPath_.end() ? facts_.end() : facts_.find(key->second);
      if (known == facts_.end()) {
        lineGoesOn = false;
        continue;
      }
      ++read;
      const MemberFacts& f = *known->second;
      distance += f.route.distanceMetres;
      topSpeed = std::max(topSpeed, f.route.topSpeedKmh);
      for (std::size_t l = 0; l < f.route.lines.size(); ++l) {
        // A drive's fixes go on from one member into the next: one line, unless one was lost.
        if (!(l == 0 && lineGoesOn)) joined.lines.emplace_back();
        for (route::RoutePoint p : f.route.lines[l]) {
          p.seconds += m.offset;
          joined.lines.back().push_back(p);
          ++points;
        }
      }
      lineGoesOn = !f.route.lines.empty();
    }
    complete = allRead(trip);
  }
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

std::optional<Trips::MemberSignals> Trips::signalsOf(const std::string& path) {
  std::optional<Trip> trip = tripHolding(path);
  if (!trip) return std::nullopt;
  MemberSignals out;
  std::lock_guard lock(mutex_);
  for (const Member& m : trip->members) {
    const auto key = keyOfPath_.find(m.path);
    if (key == keyOfPath_.end()) continue;
    const auto known = facts_.find(key->second);
    if (known != facts_.end() && known->second->signals) out.emplace_back(m.offset, known->second->signals);
  }
  return out;
}

// Every member queued has been read or given up (one never queued has nothing to read:
// a missing file, a card unit without a reader).
bool Trips::allRead(const Trip& trip) const {
  for (const Member& m : trip.members) {
    const auto key = keyOfPath_.find(m.path);
    if (key != keyOfPath_.end() && pending_.count(key->second)) return false;
  }
  return true;
}

bool Trips::waitUntilRead(const Trip& trip, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return allRead(trip); });
}

void Trips::setPlaying(std::string memberPath) {
  std::lock_guard lock(mutex_);
  playing_ = std::move(memberPath);
}

std::string Trips::playingPath() const {
  std::lock_guard lock(mutex_);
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
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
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
    auto read = [&keepGoing](const Job& job) {
      const auto began = std::chrono::steady_clock::now();
      std::optional<MemberFacts> facts = readMemberFacts(job.path, keepGoing);
      log::system("Trip member {}: {} s, {} points, {} ms", job.path, facts ? facts->duration : 0.0,
                  facts ? facts->route.pointCount() : 0,
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
      return facts;
    };
    std::future<std::optional<MemberFacts>> second;
    if (batch.size() > 1) second = std::async(std::launch::async, read, std::cref(batch[1]));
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
  const card::ReadOutcome outcome = config_.card->readCardUnitsInto(first, count, runPath);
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
      facts = readMemberFacts(unitPath, [this] {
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
