#include "card/CardList.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "card/MarkTable.h"
#include "card/RecordTime.h"
#include "pagescripts/Recordings.h"
#include "pagescripts/Scripts.h"
#include "platform/Log.h"
#include "platform/Status.h"
#include "platform/UniqueFd.h"

namespace q58::card {
namespace {

// The chunk file's bytes up to the mark table's end: read a block at a time, and no
// further than the block holding the first slot without the head (where the scan stops),
// the file's end or LIST_READ_SIZE. A full card's table is about 1 MB of the 32 MiB, so
// the rest is never read or held. False in opened when the file cannot be opened (logged
// as an empty table); a failed read fails with "read <path>: reason".
platform::Status readChunk(const std::string& chunkPath, std::vector<std::uint8_t>& bytes, bool& opened) {
  constexpr size_t BLOCK = 1024 * 1024;  // a whole number of slots
  platform::UniqueFd fd(::open(chunkPath.c_str(), O_RDONLY | O_CLOEXEC));
  opened = fd.valid();
  if (!opened) return {};
  bytes.clear();
  size_t got = 0;
  bool tableEnded = false;
  while (!tableEnded && got < LIST_READ_SIZE) {
    const size_t blockStart = got;
    bytes.resize(std::min(LIST_READ_SIZE, got + BLOCK));
    while (got < bytes.size()) {
      ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::Status::fromErrno("read " + chunkPath, errno);
      if (n == 0) {
        tableEnded = true;  // the file's end
        break;
      }
      got += static_cast<size_t>(n);
    }
    for (size_t slot = blockStart; !tableEnded && slot + MARKTABLE_SLOT_SIZE <= got; slot += MARKTABLE_SLOT_SIZE) {
      tableEnded = !std::equal(MARKTABLE_HEAD.begin(), MARKTABLE_HEAD.end(), bytes.data() + slot);
    }
  }
  bytes.resize(got);
  return {};
}

// The card's lists: one element per entry on units from FIRST_DATA_UNIT on, marked at
// element 0 and at every start of a recording, each 30 seconds long.
pagescripts::RecordingList cardLists(const std::vector<MarktableStruct>& entries, const std::string& chunkPath) {
  pagescripts::RecordingList lists;
  for (size_t k = 0; k < entries.size(); ++k) {
    bool marked = k == 0 || entries[k].bRecordStart() == 1;
    lists.display.push_back(listTimeText(bytes_to_time(entries[k].FirstClusterRecordTime()), marked));
    // The whole path with its whole unit number, however long the documents folder's path.
    lists.path.push_back(chunkPath + "?" + std::to_string(FIRST_DATA_UNIT + k));
    lists.duration.push_back("30");
  }
  return lists;
}

std::vector<CardUnit> cardUnits(const std::vector<MarktableStruct>& entries, const std::string& chunkPath) {
  std::vector<CardUnit> units;
  for (size_t k = 0; k < entries.size(); ++k) {
    CardUnit unit;
    unit.unit = FIRST_DATA_UNIT + static_cast<std::uint32_t>(k);
    unit.path = chunkPath + "?" + std::to_string(unit.unit);
    unit.marked = k == 0 || entries[k].bRecordStart() == 1;
    unit.firstRecordTime = bytes_to_time(entries[k].FirstClusterRecordTime());
    unit.lastRecordTime = bytes_to_time(entries[k].LastClusterRecordTime());
    unit.firstSerial = entries[k].FirstClusterRecordSerialIndex();
    unit.lastSerial = entries[k].LastClusterRecordSerialIndex();
    units.push_back(std::move(unit));
  }
  return units;
}

std::mutex listedMutex;
std::shared_ptr<const std::vector<CardUnit>> listed = std::make_shared<std::vector<CardUnit>>();  // guarded

// The recovered units after the listed ones, as elements after theirs: each labelled with
// its first fix's time as the camera would have stamped it, marked where a drive starts.
void appendRecovered(const std::vector<RecoveredUnit>& recovered, const std::string& chunkPath,
                     pagescripts::RecordingList& lists, std::vector<CardUnit>& units) {
  for (std::size_t k = 0; k < recovered.size(); ++k) {
    const RecoveredUnit& found = recovered[k];
    log::system("Recovered recording in unit {}", found.unit);
    lists.display.push_back(listTimeText(bytes_to_time(recordTimeAt(found.firstFix)), found.startsDrive));
    lists.path.push_back(chunkPath + "?" + std::to_string(found.unit));
    lists.duration.push_back("30");
    CardUnit unit;
    unit.unit = found.unit;
    unit.path = lists.path.back();
    unit.marked = found.startsDrive;
    // No mark table entry: the unit's own fix stands for its first time, and the next
    // unit of the same drive begins where it ends.
    unit.firstRecordTime = found.firstFix;
    unit.lastRecordTime = found.firstFix;
    if (k + 1 < recovered.size() && !recovered[k + 1].startsDrive && recovered[k + 1].firstFix > found.firstFix)
      unit.lastRecordTime = recovered[k + 1].firstFix - 1;
    units.push_back(std::move(unit));
  }
}

// A failed read of the chunk file fails; everything else is logged. copied: the copy of
// the table succeeded; when it failed part way, what it left is listed, and a copy that
// left nothing changes nothing.
platform::Status listFromChunk(CardAccess& card, const std::string& confPath, const TailFinder& tail, bool copied) {
  const std::string& chunkPath = card.config().chunkPath;
  std::vector<std::uint8_t> bytes;
  bool opened = false;
  if (platform::Status read = readChunk(chunkPath, bytes, opened); !read.ok()) return read;
  if (!copied) {
    if (!opened || bytes.size() < MARKTABLE_SLOT_SIZE) return {};
    log::system("Mark table read cut short after {} bytes: its slots are listed", bytes.size());
  }
  if (!opened) {
    log::system("讀取Marktable1完畢 : 共{}筆資料", 0);
    return {};
  }
  if (bytes.empty()) log::system("0 Byte \n");

  log::system("Conf file at {}\n", confPath);
  std::vector<MarktableStruct> entries = scanMarkTable(bytes.data(), bytes.size());
  // The page starts from the chunk file itself, whichever element is marked.
  pagescripts::RecordingList lists = cardLists(entries, chunkPath);
  std::vector<CardUnit> units = cardUnits(entries, chunkPath);
  if (tail && copied && !entries.empty()) {
    // The mark table is in memory: the tail's reads may replace the chunk file.
    const auto lastListed = FIRST_DATA_UNIT + static_cast<std::uint32_t>(entries.size()) - 1;
    appendRecovered(tail(card, lastListed), chunkPath, lists, units);
  }
  pagescripts::writeCardListForm(confPath, lists, chunkPath);
  setListedCardUnits(std::move(units));
  return {};
}

}  // namespace

std::shared_ptr<const std::vector<CardUnit>> listedCardUnits() {
  std::lock_guard lock(listedMutex);
  return listed;
}

void setListedCardUnits(std::vector<CardUnit> units) {
  auto next = std::make_shared<const std::vector<CardUnit>>(std::move(units));
  std::lock_guard lock(listedMutex);
  listed = std::move(next);
}

void myThreadUpdateUI_List(platform::PageBridge& bridge) {
  log::system("Thread Finished");
  bridge.updateUI_List();
}

void GetSDList(CardAccess& card, platform::PageBridge& bridge, const std::string& confPath, const TailFinder& tail) {
  if (!card.authorizeCardAccess()) return;
  bridge.showLoading();
  ReadOutcome outcome = card.readCardUnits(MARKTABLE_FIRST_UNIT, MARKTABLE_UNIT_COUNT);
  if (outcome == ReadOutcome::NotStarted) {
    // No list comes: nothing would take the indicator down.
    bridge.hideLoading();
    return;
  }

  auto report = [](const std::string& reason, const std::string& description) {
    std::fprintf(stderr, "Can't open %s\n", reason.c_str());
    log::system("{} \n", description);
  };
  try {
    const bool copied = outcome == ReadOutcome::Succeeded;
    if (platform::Status listed = listFromChunk(card, confPath, tail, copied); !listed.ok())
      report(listed.reason(), listed.message());
  } catch (const std::system_error& failure) {
    report(failure.code().message(), failure.what());
  } catch (const std::exception& failure) {
    // No system error behind it (out of memory): errno would name an unrelated call.
    report(failure.what(), failure.what());
  }
  bridge.performOnMainThread([&bridge] { myThreadUpdateUI_List(bridge); });
}

}  // namespace q58::card
