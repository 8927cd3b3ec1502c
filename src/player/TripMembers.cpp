#include "player/TripMembers.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "platform/Log.h"
#include "player/PageFormat.h"

namespace q58::player {
namespace {

// How much of a recording file the system is asked to read ahead: a few seconds of
// pictures at a camera's bit rate.
constexpr std::int64_t READ_AHEAD_BYTES = 8 << 20;

}  // namespace

TripMembers::TripMembers(card::CardAccess& card, std::vector<std::string> paths, std::string chunkHolds,
                         std::function<bool()> keepGoing)
    : card_(card), paths_(std::move(paths)), keepGoing_(std::move(keepGoing)), chunkHolds_(std::move(chunkHolds)) {
  if (paths_.size() > 1) worker_ = std::thread([this] { work(); });
}

TripMembers::~TripMembers() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  // Joined before the removal, so that no copy can create the file again afterwards.
  if (worker_.joinable()) worker_.join();
  std::lock_guard copying(copyMutex_);
  for (const std::string& path : removeAtEnd_) std::remove(path.c_str());
}

std::string TripMembers::nextChunkPath(const std::string& chunkPath) {
  std::filesystem::path path(chunkPath);
  const std::string extension = path.extension().string();
  // "/a/chunk.sd" becomes "/a/chunkNext.sd", in the same folder, so that a plain rename can swap
  // it in.
  path.replace_filename(path.stem().string() + "Next" + extension);
  return path.string();
}

std::optional<TripMembers::CardUnit> TripMembers::cardUnitOf(const std::string& path) {
  const std::size_t mark = path.find('?');
  if (mark == std::string::npos) return std::nullopt;
  CardUnit out{path.substr(0, mark), std::nullopt};
  const std::string_view digits = std::string_view(path).substr(mark + 1);
  std::uint32_t unit = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), unit);
  // Digits count up to the first other character: "c.sd?12x" gives unit 12, while "c.sd?" or a
  // number beyond 32 bits gives none.
  if (error == std::errc() && end != digits.data()) out.unit = unit;
  return out;
}

card::ReadOutcome TripMembers::copy(const std::string& chunkPath, std::uint32_t unit) {
  const std::string next = nextChunkPath(chunkPath);
  fetched_.reset();
  if (std::find(removeAtEnd_.begin(), removeAtEnd_.end(), next) == removeAtEnd_.end()) removeAtEnd_.push_back(next);
  const card::ReadOutcome outcome = card_.readCardUnitsInto(unit, 1, next);
  // Only a whole copy stands for the unit; a failed one leaves no file to take its place.
  if (outcome == card::ReadOutcome::Succeeded) {
    fetched_.emplace(chunkPath, unit);
  } else {
    std::remove(next.c_str());
  }
  return outcome;
}

bool TripMembers::open(std::size_t member, PageFile& file, std::string& filePath, std::string& why) {
  const std::string& path = paths_.at(member);
  const std::optional<CardUnit> cardUnit = cardUnitOf(path);
  filePath = cardUnit ? cardUnit->chunkPath : path;
  if (cardUnit && !cardUnit->unit) {
    log::system("card unit path without a unit number: {}", filePath);
  } else if (cardUnit && *cardUnit->unit < card::FIRST_DATA_UNIT) {
    // Recordings start at the first data unit: anything below is card layout, never
    // asked for, so no authorization is asked for it either.
    log::system("Refused card unit {}: recordings start at unit {}", *cardUnit->unit, card::FIRST_DATA_UNIT);
    why = "not a data unit";
    return false;
  } else if (cardUnit && path != chunkHolds_) {
    std::lock_guard copying(copyMutex_);
    const bool ready = fetched_ && fetched_->first == cardUnit->chunkPath && fetched_->second == *cardUnit->unit;
    // A copy that failed or was cut short is never put in the chunk file's place: the
    // member is unreadable, and the chunk file keeps what it held.
    const card::ReadOutcome outcome = ready ? card::ReadOutcome::Succeeded : copy(cardUnit->chunkPath, *cardUnit->unit);
    if (outcome != card::ReadOutcome::Succeeded) {
      log::system("Card unit {} could not be read", *cardUnit->unit);
      why = outcome == card::ReadOutcome::NotStarted ? "the card cannot be read" : "the card unit could not be read";
      return false;
    }
    const std::string next = nextChunkPath(cardUnit->chunkPath);
    fetched_.reset();
    if (std::rename(next.c_str(), cardUnit->chunkPath.c_str()) != 0) {
      log::system("cannot move {} to {}", next, cardUnit->chunkPath);
      std::remove(next.c_str());
      why = "the card unit's copy could not be put in place";
      return false;
    }
    chunkHolds_ = path;
  }
  return file.open(filePath, card_.config().devicePath, &why);
}

bool TripMembers::readMember(std::size_t member, const std::function<void(PageFile&, FileKind)>& use) {
  if (member >= paths_.size()) return false;
  const std::string& path = paths_[member];
  const std::optional<CardUnit> cardUnit = cardUnitOf(path);
  PageFile file;
  if (!cardUnit) {
    if (!file.open(path, card_.config().devicePath)) return false;
    use(file, fileKindOf(path));
    return true;
  }
  if (!cardUnit->unit || *cardUnit->unit < card::FIRST_DATA_UNIT) return false;
  // Under the copy lock: the worker writes the second chunk file only while it holds it.
  std::lock_guard copying(copyMutex_);
  const bool ready = fetched_ && fetched_->first == cardUnit->chunkPath && fetched_->second == *cardUnit->unit;
  if (!ready && copy(cardUnit->chunkPath, *cardUnit->unit) == card::ReadOutcome::NotStarted) return false;
  const std::string next = nextChunkPath(cardUnit->chunkPath);
  if (!file.open(next)) return false;
  use(file, fileKindOf(next));
  return true;
}

void TripMembers::fetchAhead(std::size_t member) {
  if (member >= paths_.size()) return;
  {
    std::lock_guard lock(mutex_);
    // A single slot: a later request replaces one the worker has not taken yet.
    wanted_ = member;
  }
  wake_.notify_all();
}

void TripMembers::work() {
  // A copy ahead stops when the trip ends or playback is stopped.
  card::CopyStopScope stopCopies([this] {
    {
      std::lock_guard lock(mutex_);
      if (ending_) return false;
    }
    return !keepGoing_ || keepGoing_();
  });
  std::optional<std::size_t> done;
  for (;;) {
    std::size_t member = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return ending_ || (wanted_ && wanted_ != done); });
      if (ending_) return;
      member = *wanted_;
    }
    done = member;
    const std::string& path = paths_[member];
    if (const std::optional<CardUnit> cardUnit = cardUnitOf(path)) {
      if (!cardUnit->unit || *cardUnit->unit < card::FIRST_DATA_UNIT) continue;
      std::lock_guard copying(copyMutex_);
      if (fetched_ && fetched_->first == cardUnit->chunkPath && fetched_->second == *cardUnit->unit) continue;
      copy(cardUnit->chunkPath, *cardUnit->unit);
      continue;
    }
    // A recording file opens at once; its first pages are asked for ahead.
    PageFile probe;
    if (probe.open(path, card_.config().devicePath)) probe.readAhead(RECORDING_LEAD_IN, READ_AHEAD_BYTES);
  }
}

}  // namespace q58::player
