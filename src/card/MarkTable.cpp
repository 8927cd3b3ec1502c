/*
 * Turns the raw bytes of a list read into mark table entries. The scan steps through fixed-size
 * slots, copies each kept slot's fields by offset into a new entry, names the entry from its first
 * record time and dumps it to the log. The entries hold copies, so the buffer is not needed once
 * the scan returns.
 */
#include "card/MarkTable.h"

#include <algorithm>
#include <cstring>

#include "platform/Log.h"

namespace q58::card {
namespace {

template <size_t N>
std::array<std::uint8_t, N> field(const std::uint8_t* slot, size_t offset) {
  std::array<std::uint8_t, N> bytes;
  std::memcpy(bytes.data(), slot + offset, N);
  return bytes;
}

void dump(const MarktableStruct& entry) {
  auto four = [](const Bytes4& b) { return fmt::format("{:x}, {:x}, {:x}, {:x}", b[0], b[1], b[2], b[3]); };
  log::system("Marktable");
  log::system("Index : {}", four(entry.MarkTableIndex()));
  log::system("RecordStart : {:x}", entry.bRecordStart());
  log::system("sIndex : {}", four(entry.FirstClusterRecordSerialIndex()));
  log::system("eIndex : {}", four(entry.LastClusterRecordSerialIndex()));
}

}  // namespace

std::vector<MarktableStruct> scanMarkTable(const std::uint8_t* data, size_t length) {
  std::vector<MarktableStruct> entries;
  for (size_t offset = 0; offset + MARKTABLE_SLOT_SIZE <= length; offset += MARKTABLE_SLOT_SIZE) {
    const std::uint8_t* slot = data + offset;
    if (!std::equal(MARKTABLE_HEAD.begin(), MARKTABLE_HEAD.end(), slot)) break;
    Bytes4 index = field<4>(slot, SLOT_MARK_TABLE_INDEX);
    // A skipped slot leaves no gap in the result: of slots with indexes 1, 0 and 2 the third
    // becomes position 1, and so stands for data unit 25.
    if (index == Bytes4{}) continue;

    MarktableStruct& entry = entries.emplace_back();
    entry.MarkTableIndex(index);
    entry.FirstClusterRecordSerialIndex(field<4>(slot, SLOT_FIRST_SERIAL_INDEX));
    entry.FirstClusterRecordTime(field<6>(slot, SLOT_FIRST_RECORD_TIME));
    entry.bRecordStart(slot[SLOT_RECORD_START]);
    entry.LastClusterRecordSerialIndex(field<4>(slot, SLOT_LAST_SERIAL_INDEX));
    entry.LastClusterRecordTime(field<6>(slot, SLOT_LAST_RECORD_TIME));
    entry.fileName(byteRecordTimeToString(entry.FirstClusterRecordTime()));
    dump(entry);
  }
  log::system("讀取Marktable1完畢 : 共{}筆資料", entries.size());
  return entries;
}

}  // namespace q58::card
