#pragma once
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card/CardAccess.h"
#include "player/PageFile.h"

namespace q58::player {

// The recordings of a trip as files the playback thread can open one after another:
// ".sd" files as they are, card units copied out of the card. A card unit path names the
// chunk file and a unit ("<chunk file>?<unit>"); the unit is copied into a second chunk
// file beside it ("...Next.sd") and then renamed over the chunk file, so the chunk file
// always holds the member being played, and a reader that has it open keeps the bytes it
// opened. The member after (or before) the one playing is fetched on a worker meanwhile,
// so that crossing into it needs no copy: at most two members' copies exist at a time.
// Thread: made, used and destroyed on the playback thread; the worker is its own.
class TripMembers {
 public:
  // chunkHolds: the card unit path whose unit the chunk file holds already, if any; it is
  // opened again without a copy. keepGoing, when given, answers false once playback is
  // stopped: copies under way then stop (a stopped trip never waits for the card).
  TripMembers(card::CardAccess& card, std::vector<std::string> paths, std::string chunkHolds = {},
              std::function<bool()> keepGoing = {});
  // Stops a copy under way, waits for it to end and removes the second chunk file.
  ~TripMembers();
  TripMembers(const TripMembers&) = delete;
  TripMembers& operator=(const TripMembers&) = delete;

  std::size_t size() const { return paths_.size(); }
  // The card unit path whose unit the chunk file holds now.
  const std::string& chunkHolds() const { return chunkHolds_; }
  const std::string& path(std::size_t member) const { return paths_[member]; }

  // Opens member k into file. A card unit comes from what was fetched ahead when that was
  // k, otherwise it is copied now. filePath: the file opened. False, with the reason in
  // why, when the member cannot be played.
  bool open(std::size_t member, PageFile& file, std::string& filePath, std::string& why);

  // Opens member k apart from the member playing, for a look at its pages: a recording
  // file as it is, a card unit from the second chunk file, copied there first when it
  // holds another unit (open then takes it from there). use sees the file and its kind;
  // false when the member cannot be read.
  bool readMember(std::size_t member, const std::function<void(PageFile&, FileKind)>& use);

  // Prepares member k on the worker: copies its card unit into the second chunk file, or
  // asks the system to read the start of its file ahead. Out of range: nothing.
  void fetchAhead(std::size_t member);

  // The second chunk file of a chunk file's path.
  static std::string nextChunkPath(const std::string& chunkPath);

 private:
  struct CardUnit {
    std::string chunkPath;
    std::optional<std::uint32_t> unit;  // none: the path names no unit number
  };
  static std::optional<CardUnit> cardUnitOf(const std::string& path);
  // Copies the unit into the second chunk file; the caller holds copyMutex_.
  card::ReadOutcome copy(const std::string& chunkPath, std::uint32_t unit);
  void work();

  card::CardAccess& card_;
  const std::vector<std::string> paths_;
  const std::function<bool()> keepGoing_;

  // One card copy at a time, whichever thread asks.
  std::mutex copyMutex_;
  // What the second chunk file holds: a whole copy of this unit of this chunk file.
  std::optional<std::pair<std::string, std::uint32_t>> fetched_;  // guarded by copyMutex_

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::size_t> wanted_;  // guarded by mutex_
  bool ending_ = false;                // guarded by mutex_
  std::vector<std::string> removeAtEnd_;
  std::string chunkHolds_;  // the playback thread's
  std::thread worker_;
};

}  // namespace q58::player
