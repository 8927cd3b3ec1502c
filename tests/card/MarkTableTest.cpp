/*
 * Tests scanMarkTable on tables built in memory. A test describes slots as Slot values, table()
 * lays them out as card bytes, and scan() returns the entries, which are then compared with the
 * slots they came from. Log lines of a scan are checked through a Capture that must exist before
 * the scan runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "card/MarkTable.h"
#include "platform/Log.h"

namespace q58::card {
namespace {

// A default Slot has the head and zeros in all other fields, which the scan takes for an empty
// slot.
struct Slot {
  Bytes4 head = MARKTABLE_HEAD;
  Bytes4 index{};
  std::uint8_t recordStart = 0;
  Bytes4 firstSerial{}, lastSerial{};
  RecordTime firstTime{}, lastTime{};
};

// The index goes into the last index byte and also into the minute, so used(7) starts at 08:07 and
// slots with different indexes differ in their times too.
Slot used(std::uint8_t index, std::uint8_t recordStart = 0) {
  Slot slot;
  slot.index = {0, 0, 0, index};
  slot.recordStart = recordStart;
  slot.firstTime = {214, 5, 1, 8, index, 0};
  return slot;
}

// Offsets in a slot: head 0, index 4, first serial 200, first time 204, start flag 210, last
// serial 216, last time 220. The gaps, such as 211 to 215, keep 0x5a, so a read at a wrong offset
// shows up in the compared values.
std::vector<std::uint8_t> table(const std::vector<Slot>& slots) {
  std::vector<std::uint8_t> bytes(slots.size() * MARKTABLE_SLOT_SIZE, 0x5a);  // unread bytes carry noise
  for (size_t s = 0; s < slots.size(); ++s) {
    auto* slot = bytes.data() + s * MARKTABLE_SLOT_SIZE;
    std::copy(slots[s].head.begin(), slots[s].head.end(), slot);
    std::copy(slots[s].index.begin(), slots[s].index.end(), slot + 4);
    std::copy(slots[s].firstSerial.begin(), slots[s].firstSerial.end(), slot + 200);
    std::copy(slots[s].firstTime.begin(), slots[s].firstTime.end(), slot + 204);
    slot[210] = slots[s].recordStart;
    std::copy(slots[s].lastSerial.begin(), slots[s].lastSerial.end(), slot + 216);
    std::copy(slots[s].lastTime.begin(), slots[s].lastTime.end(), slot + 220);
  }
  return bytes;
}

std::vector<MarktableStruct> scan(const std::vector<std::uint8_t>& bytes) {
  return scanMarkTable(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> lastIndexBytes(const std::vector<MarktableStruct>& entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) out.push_back(e.MarkTableIndex()[3]);
  return out;
}

// Empty slots are skipped, so positions count entries, not slots; the first slot without
// the head ends the table even when used slots follow.
TEST(MarkTable, EmptySlotSkippedTableEndsAtFirstSlotWithoutHead) {
  log::Capture capture;
  Slot empty;
  Slot noHead = used(5);
  noHead.head = {0, 0, 0, 0};
  auto entries = scan(table({used(1), used(2), empty, used(4), noHead, used(6)}));
  EXPECT_EQ(lastIndexBytes(entries), (std::vector<std::uint8_t>{1, 2, 4}));
  EXPECT_EQ(capture.count("讀取Marktable1完畢 : 共3筆資料"), 1u);
}

TEST(MarkTable, OnlyFourFeBytesAreAHead) {
  const Bytes4 heads[] = {{0xfe, 0x00, 0xfe, 0xfe}, {0xfe, 0xfe, 0xfe, 0xfd}, {0xef, 0xfe, 0xfe, 0xfe}};
  for (const auto& head : heads) {
    // With a head that is one byte off, the middle slot has to end the table: skipping it would
    // give 2 entries, accepting it 3.
    Slot broken = used(2);
    broken.head = head;
    EXPECT_EQ(scan(table({used(1), broken, used(3)})).size(), 1u);
  }
}

TEST(MarkTable, DuplicateIndexesAreKeptInSlotOrder) {
  Slot again = used(7, 1);
  again.firstTime = {214, 6, 1, 0, 0, 0};
  auto entries = scan(table({used(7), again}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].MarkTableIndex(), entries[1].MarkTableIndex());
  EXPECT_EQ(entries[1].FirstClusterRecordTime(), again.firstTime);
}

TEST(MarkTable, EntryCopiesItsSlotFields) {
  // Every field gets its own value so that swapped offsets are noticed. The file name is built
  // from the first time: 214 gives 2014, and hour 20 plus 8 stays 28 with no carry into the next
  // day.
  Slot slot = used(9, 0xff);
  slot.firstSerial = {1, 2, 3, 4};
  slot.lastSerial = {5, 6, 7, 8};
  slot.firstTime = {214, 12, 31, 20, 0, 0};
  slot.lastTime = {214, 12, 31, 20, 0, 59};
  auto entries = scan(table({slot}));
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.MarkTableIndex(), slot.index);
  EXPECT_EQ(e.FirstClusterRecordSerialIndex(), slot.firstSerial);
  EXPECT_EQ(e.FirstClusterRecordTime(), slot.firstTime);
  EXPECT_EQ(e.bRecordStart(), 0xff);
  EXPECT_EQ(e.LastClusterRecordSerialIndex(), slot.lastSerial);
  EXPECT_EQ(e.LastClusterRecordTime(), slot.lastTime);
  EXPECT_EQ(e.fileName(), "2014-12-31-28-00-00.sd");
}

TEST(MarkTable, DumpPrintsBytesInLowerCaseHexWithoutLeadingZeros) {
  Slot slot;
  slot.index = {0x00, 0x00, 0x01, 0x2a};
  slot.recordStart = 0x1f;
  slot.firstSerial = {0x00, 0x0a, 0xb0, 0xff};
  slot.lastSerial = {0x10, 0x00, 0x07, 0xc0};
  log::Capture capture;
  scan(table({slot}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "Marktable",
                                 "Index : 0, 0, 1, 2a",
                                 "RecordStart : 1f",
                                 "sIndex : 0, a, b0, ff",
                                 "eIndex : 10, 0, 7, c0",
                                 "讀取Marktable1完畢 : 共1筆資料",
                             }));
}

// Only whole slots are read; a table whose every slot has the head ends with the data.
TEST(MarkTable, OnlyWholeSlotsAreRead) {
  auto full = table({used(1), used(2), used(3)});
  EXPECT_EQ(scan(full).size(), 3u);
  // One byte short of three slots leaves 2 whole ones, and one byte short of a single slot leaves
  // none.
  EXPECT_EQ(scanMarkTable(full.data(), full.size() - 1).size(), 2u);
  EXPECT_EQ(scanMarkTable(full.data(), MARKTABLE_SLOT_SIZE - 1).size(), 0u);
  log::Capture capture;
  // A null pointer is accepted with size 0, and the summary line is still logged.
  EXPECT_TRUE(scanMarkTable(nullptr, 0).empty());
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"讀取Marktable1完畢 : 共0筆資料"});
}

}  // namespace
}  // namespace q58::card
