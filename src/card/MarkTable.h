#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "card/RecordTime.h"

namespace q58::card {

// The mark table: 512-byte slots from card unit 8, one per data unit. Multi-byte fields
// stay raw bytes in card order and are never read as numbers.
inline constexpr std::array<std::uint8_t, 4> MARKTABLE_HEAD = {0xfe, 0xfe, 0xfe, 0xfe};
inline constexpr size_t MARKTABLE_SLOT_SIZE = 512;

// Field offsets within a slot.
inline constexpr size_t SLOT_MARK_TABLE_INDEX = 4;
inline constexpr size_t SLOT_FIRST_SERIAL_INDEX = 200;
inline constexpr size_t SLOT_FIRST_RECORD_TIME = 204;
inline constexpr size_t SLOT_RECORD_START = 210;
inline constexpr size_t SLOT_LAST_SERIAL_INDEX = 216;
inline constexpr size_t SLOT_LAST_RECORD_TIME = 220;

using Bytes4 = std::array<std::uint8_t, 4>;

// One kept mark table entry; each field has a read and a write accessor of its name.
// Thread: whichever holds it.
class MarktableStruct {
 public:
  const Bytes4& MarkTableIndex() const { return markTableIndex_; }
  void MarkTableIndex(const Bytes4& value) { markTableIndex_ = value; }

  const Bytes4& FirstClusterRecordSerialIndex() const { return firstSerialIndex_; }
  void FirstClusterRecordSerialIndex(const Bytes4& value) { firstSerialIndex_ = value; }

  const RecordTime& FirstClusterRecordTime() const { return firstRecordTime_; }
  void FirstClusterRecordTime(const RecordTime& value) { firstRecordTime_ = value; }

  // 1 when a recording starts in this data unit; anything else continues the one before.
  std::uint8_t bRecordStart() const { return recordStart_; }
  void bRecordStart(std::uint8_t value) { recordStart_ = value; }

  const Bytes4& LastClusterRecordSerialIndex() const { return lastSerialIndex_; }
  void LastClusterRecordSerialIndex(const Bytes4& value) { lastSerialIndex_ = value; }

  const RecordTime& LastClusterRecordTime() const { return lastRecordTime_; }
  void LastClusterRecordTime(const RecordTime& value) { lastRecordTime_ = value; }

  const std::string& fileName() const { return fileName_; }
  void fileName(std::string value) { fileName_ = std::move(value); }

 private:
  Bytes4 markTableIndex_{};
  Bytes4 firstSerialIndex_{};
  RecordTime firstRecordTime_{};
  std::uint8_t recordStart_ = 0;
  Bytes4 lastSerialIndex_{};
  RecordTime lastRecordTime_{};
  std::string fileName_;
};

// The entries of a list read's bytes in slot order: the table ends at the first slot
// without the head or at the last whole slot; slots with index 00 00 00 00 are skipped;
// equal indexes are kept. Writes a five-line dump per entry and the count line to the
// system log. The entry at position k stands for data unit 24 + k.
std::vector<MarktableStruct> scanMarkTable(const std::uint8_t* data, size_t length);

}  // namespace q58::card
