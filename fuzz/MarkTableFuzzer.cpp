// The mark table scan over a list read's bytes, and the record-time conversions of the
// entries it keeps.
//
// Input: a first byte of flags, then the table.
//   bit 0  compact: the rest is a list of slots of 25 bytes each (index 4, first serial 4,
//          first time 6, record start 1, last serial 4, last time 6), each written at its
//          offsets into an otherwise empty 512-byte slot with the head; a slot whose
//          index byte 0 is 0xee loses its head. Else the rest is the table as it is.
//   bit 1  (not compact) every whole slot gets the head, so that noise reaches the fields.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "card/MarkTable.h"
#include "card/RecordTime.h"
#include "platform/Log.h"

namespace {

using namespace q58::card;

std::vector<std::uint8_t> compactTable(q58::fuzz::InputReader& in) {
  std::vector<std::uint8_t> table;
  while (!in.empty()) {
    std::vector<std::uint8_t> slot(MARKTABLE_SLOT_SIZE, 0);
    std::copy(MARKTABLE_HEAD.begin(), MARKTABLE_HEAD.end(), slot.begin());
    auto put = [&](std::size_t offset, std::size_t n) {
      auto bytes = in.bytes(n);
      std::copy(bytes.begin(), bytes.end(), slot.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    put(SLOT_MARK_TABLE_INDEX, 4);
    if (slot[SLOT_MARK_TABLE_INDEX] == 0xee) slot[0] = 0;
    put(SLOT_FIRST_SERIAL_INDEX, 4);
    put(SLOT_FIRST_RECORD_TIME, 6);
    put(SLOT_RECORD_START, 1);
    put(SLOT_LAST_SERIAL_INDEX, 4);
    put(SLOT_LAST_RECORD_TIME, 6);
    table.insert(table.end(), slot.begin(), slot.end());
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using q58::fuzz::check;
  q58::log::Capture quiet;  // keeps the dump lines out of the system log
  q58::fuzz::InputReader in(data, size);
  const std::uint8_t flags = in.byte();

  std::vector<std::uint8_t> table;
  if (flags & 1) {
    table = compactTable(in);
  } else {
    auto rest = in.rest();
    table.assign(rest.begin(), rest.end());
    if (flags & 2) {
      for (std::size_t at = 0; at + MARKTABLE_SLOT_SIZE <= table.size(); at += MARKTABLE_SLOT_SIZE)
        std::copy(MARKTABLE_HEAD.begin(), MARKTABLE_HEAD.end(), table.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  // An exact-size copy, so that a read past the table's end is an overrun the sanitizer sees.
  std::vector<std::uint8_t> exact(table);
  const std::vector<MarktableStruct> entries = scanMarkTable(exact.data(), exact.size());

  check(entries.size() <= exact.size() / MARKTABLE_SLOT_SIZE, "at most one entry a whole slot");
  for (const MarktableStruct& entry : entries) {
    check(entry.MarkTableIndex() != Bytes4{}, "slots with index 0 are skipped");
    check(entry.fileName() == byteRecordTimeToString(entry.FirstClusterRecordTime()), "name from the first time");
    check(entry.fileName().ends_with(".sd"), "recording names end in .sd");
    (void)byteRecordTimeToString(entry.LastClusterRecordTime());
    (void)bytes_to_time(entry.FirstClusterRecordTime());
    (void)bytes_to_time(entry.LastClusterRecordTime());
  }
  return 0;
}
