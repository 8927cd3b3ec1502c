/*
 * Writes card images with writeCardImage and reads them back at fixed byte offsets to pin down the
 * layout other card tests rely on. Slot entries of 512 bytes start at unit 8 and data units start
 * at unit 24. An empty slot takes an entry but no data unit, so the third slot's content lands in
 * unit 25 and the image is 26 units long.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CardImage.h"
#include "CardTestSupport.h"

namespace q58::fixtures {
namespace {

using namespace q58::card::test;

// Slots at unit 8 with head, index, serials, times and start flag in place; data units
// from 24 take the given bytes or file; everything else is a hole.
TEST(CardImage, LaysOutSlotsAndDataUnitsSparsely) {
  TempDir dir;
  writeFile(dir / "page.bin", "page bytes");
  CardImage image;
  CardSlot first;
  first.firstTime = recordTimeShownAt(2014, 5, 1, 3, 30, 0);
  first.recordStart = 1;
  first.content = {0xc1, 0xc2};
  CardSlot empty;
  empty.empty = true;
  CardSlot second;
  second.index = std::array<std::uint8_t, 4>{0, 0, 1, 0x2a};
  second.contentFile = dir / "page.bin";
  image.slots = {first, empty, second};
  ASSERT_TRUE(writeCardImage(dir / "card.img", image));

  const std::string path = dir / "card.img";
  EXPECT_EQ(fileSize(path), 26 * CARD_IMAGE_UNIT_SIZE);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts 512-byte blocks, so this measures the space really used; holes take none.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1024u * 1024);

  const std::uint64_t table = 8 * CARD_IMAGE_UNIT_SIZE;
  std::string slot0 = readRange(path, table, 512);
  EXPECT_EQ(slot0.substr(0, 8), std::string("\xfe\xfe\xfe\xfe\0\0\0\x01", 8));
  // The bytes after the first read 4, 30, 19, 30, 0: month, day, hour, minute and second, eight
  // hours before the time shown. The seventh is recordStart.
  EXPECT_EQ(slot0.substr(204, 7), std::string("\xd6\x04\x1e\x13\x1e\0\x01", 7));  // 2014-04-30 19:30 on the camera
  EXPECT_EQ(readRange(path, table + 512, 8), std::string("\xfe\xfe\xfe\xfe\0\0\0\0", 8));
  std::string slot2 = readRange(path, table + 1024, 512);
  EXPECT_EQ(slot2.substr(4, 4), std::string("\0\0\x01\x2a", 4));
  EXPECT_EQ(slot2.substr(200, 4), std::string("\0\0\x04\0", 4));  // its unit's first page
  // The second data unit covers pages 1024 to 2047, and 0x7ff is the last of them.
  EXPECT_EQ(slot2.substr(216, 4), std::string("\0\0\x07\xff", 4));
  EXPECT_EQ(readRange(path, table + 1536, 4), std::string(4, '\0'));

  EXPECT_EQ(readRange(path, 24 * CARD_IMAGE_UNIT_SIZE, 3), std::string("\xc1\xc2\0", 3));
  // The eleventh byte lies just past the ten bytes of content and must read as zero.
  EXPECT_EQ(readRange(path, 25 * CARD_IMAGE_UNIT_SIZE, 11), std::string("page bytes\0", 11));
}

TEST(CardImage, RefusesContentLargerThanAUnit) {
  TempDir dir;
  CardImage image;
  image.slots.resize(1);
  // One byte over the limit is the smallest size that must be refused.
  image.slots[0].content.resize(CARD_IMAGE_UNIT_SIZE + 1);
  std::string error;
  EXPECT_FALSE(writeCardImage(dir / "card.img", image, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace q58::fixtures
