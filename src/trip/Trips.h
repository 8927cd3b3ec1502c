#pragma once
// The trips of the current lists and what their members yield once read: durations from
// the pictures (the key-frame index of a raw recording, the container of a .TS file) and
// routes. Members are read on a worker of their own, never on the caller's thread, and
// kept per member: a file by its identity (device, inode, size, modification time), a card
// unit by its number and mark table entry, so a second look at a trip costs nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "card/CardAccess.h"
#include "card/CardList.h"
#include "events/Events.h"
#include "pagescripts/Recordings.h"
#include "route/Route.h"
#include "trip/Trip.h"

namespace q58::trip {

// What reading one member gave.
struct MemberFacts {
  double duration = 0;
  double start = NAN;  // seconds since 1970 UTC of its first picture, from its first fix; NaN without one
  route::Route route;
  // What the event detector derives from the route, made once beside it.
  std::shared_ptr<const events::Signals> signals;
  bool failed = false;  // could not be read: no route, the estimate stays
};

// Reads a member's facts from a file holding its pages (a recording file, a chunk file
// of one unit, or a .TS file). None when the file cannot be read or keepGoing said stop.
std::optional<MemberFacts> readMemberFacts(const std::string& path, const std::function<bool()>& keepGoing = {});

// Thread: every operation from any thread; the reading runs on the worker.
class Trips {
 public:
  struct Config {
    pagescripts::RecordingLists& lists;
    // The card units of the last list read; empty: card::listedCardUnits.
    std::function<std::shared_ptr<const std::vector<card::CardUnit>>()> cardUnits = {};
    // Copies card units for reading into routeChunkPath, never the player's chunk file;
    // none: card units keep their estimates and give no route.
    card::CardAccess* card = nullptr;
    std::string routeChunkPath;  // its name holds "tmpVideo", as the player's does: a chunk file
    // Units copied with one start of the card reader (at most 256).
    std::uint32_t runUnits = 16;
  };

  explicit Trips(Config config);
  ~Trips();  // ends the worker; a member being read is given up
  Trips(const Trips&) = delete;
  Trips& operator=(const Trips&) = delete;

  // The trip holding path in the current lists: the card's units, then the opened files
  // (disk list), then the recordings found at start (discovery list). Members not read yet
  // carry estimates (a card unit's mark table record times, a file's size) and are queued
  // for reading. Only looks at file attributes: a few milliseconds at most.
  std::optional<Trip> tripHolding(const std::string& path);

  // tripJson of the trip holding path; none when path is in no list. While no member's
  // facts have changed since the last ask, the same text is given again at once.
  std::optional<std::string> tripJsonOf(const std::string& path);

  // The trip's route so far: the GeoJSON of route::routeGeoJson with times in trip time,
  // plus the properties "members" (each member's first point index), "read" (members read
  // or given up), "total" and "complete".
  std::string routeJson(const Trip& trip);
  // routeJson of the trip holding path, given again at once while no member's facts have
  // changed; none when path is in no list.
  std::optional<std::string> routeJsonOf(const std::string& path);

  // The event signals of the trip holding path, in trip time: made on the worker from the
  // members' routes joined into one (route::joinRoutes), so that nothing starts again at a
  // member's edge, once every member has been read or given up. Until then complete is
  // false and there are no signals. None when path is in no list. One reading of a member
  // serves its route and its events.
  struct TripSignals {
    std::shared_ptr<const events::Signals> signals;  // null while not complete
    bool complete = false;
  };
  std::optional<TripSignals> signalsOf(const std::string& path);

  // Waits until every member of trip has been read or given up; false at the timeout.
  bool waitUntilRead(const Trip& trip, std::chrono::milliseconds timeout);

  // The path the player was last started on as a trip (a member of it); empty: none.
  void setPlaying(std::string memberPath);
  std::string playingPath() const;

 private:
  struct Source {
    std::string path;
    std::string key;
    double estimate = 0;
    double estimatedStart = NAN;
    std::optional<std::uint32_t> cardUnit;
  };
  struct Job {
    std::string key;
    std::string path;
    std::optional<std::uint32_t> cardUnit;
  };
  // A card list's groups, made once per list read: a trip of many thousand units is
  // answered from them without going through the list again.
  struct CardGroups {
    std::shared_ptr<const std::vector<card::CardUnit>> units;
    std::unordered_map<std::string, std::size_t> indexOf;  // card unit path: its index in units
    std::map<std::size_t, std::shared_ptr<const std::vector<Source>>> groups;  // by first index
  };
  // A trip's members to be joined for its events: its signature (each member's key and
  // offset) and the members' facts.
  struct Joining {
    std::string signature;
    std::vector<std::pair<double, std::shared_ptr<const MemberFacts>>> members;
  };

  // The trip last made, as it stood with the facts stored so far.
  struct Snapshot {
    std::shared_ptr<const std::vector<Source>> group;
    std::uint64_t version = 0;
    Trip trip;
  };
  std::shared_ptr<const Snapshot> snapshotOf(const std::string& path);
  std::shared_ptr<const std::vector<Source>> groupHolding(const std::string& path);
  std::shared_ptr<const std::vector<Source>> cardGroupHolding(const std::string& path);
  bool queue(const Source& source);  // mutex_ held; true when queued
  void run();
  void readCardRun(std::vector<Job> run);
  void join(Joining joining);
  std::optional<MemberFacts> readGuarded(const std::string& path, const std::function<bool()>& keepGoing);
  void store(const std::string& key, std::optional<MemberFacts> facts);
  bool allRead(const Trip& trip) const;  // mutex_ held

  Config config_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const MemberFacts>> facts_;  // guarded by mutex_
  std::unordered_map<std::string, std::string> keyOfPath_;           // guarded: the key last seen per path
  std::map<std::string, bool> pending_;                              // guarded: queued or being read
  std::deque<Job> jobs_;                                             // guarded
  std::mutex groupsMutex_;
  CardGroups cardGroups_;                                            // guarded by groupsMutex_
  std::optional<Joining> toJoin_;                                    // guarded: the trip asked for last
  // Joined signals by signature, the latest last; a few trips are kept.
  std::deque<std::pair<std::string, std::shared_ptr<const events::Signals>>> joined_;  // guarded
  std::string playing_;                                              // guarded
  std::uint64_t version_ = 0;                                        // guarded: facts stored so far
  std::shared_ptr<const Snapshot> last_;                             // guarded
  std::shared_ptr<const Snapshot> jsonOf_;                           // guarded: whose JSON json_ is
  std::shared_ptr<const std::string> json_;                          // guarded
  std::shared_ptr<const Snapshot> routeOf_;                          // guarded: whose route routeJson_ is
  std::shared_ptr<const std::string> routeJson_;                     // guarded
  std::shared_ptr<const Snapshot> signedOf_;                         // guarded: whose signature signature_ is
  std::string signature_;                                            // guarded
  bool stopping_ = false;                                            // guarded
  std::thread worker_;
};

}  // namespace q58::trip
