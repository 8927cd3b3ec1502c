// The frames held before a clip's start: one group at a time, handed on in order when the
// clip begins inside the group, and bounded in bytes whatever the recording holds.
#include <gtest/gtest.h>

#include "exporter/HeldGroup.h"

namespace q58::exporter {
namespace {

struct Offer {
  std::int64_t index;
  std::size_t bytes;
  bool key;
};

struct HeldCase {
  const char* name;
  std::vector<Offer> held;
  bool rangeStartsOnKey;
  std::vector<std::int64_t> released;  // what the range gets before its own first frame
};

TEST(HeldGroup, KeepsTheLastGroupAndHandsItOnUnlessTheRangeStartsOnAKeyFrame) {
  const HeldCase cases[] = {
      {"frames before any key frame are no use", {{0, 10, false}, {1, 10, false}}, false, {}},
      {"the last group only", {{0, 10, true}, {1, 10, false}, {2, 10, true}, {3, 10, false}}, false, {2, 3}},
      {"a range on a key frame of its own", {{0, 10, true}, {1, 10, false}}, true, {}},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    HeldGroup group(1000);
    for (const Offer& o : c.held) group.hold(o.index, std::vector<std::uint8_t>(o.bytes, 1), o.key);
    std::vector<std::int64_t> released;
    group.release(c.rangeStartsOnKey, [&](std::int64_t i, std::span<const std::uint8_t>, bool) { released.push_back(i); });
    EXPECT_EQ(released, c.released);
    EXPECT_EQ(group.size(), 0u);
  }
}

TEST(HeldGroup, AGroupLargerThanItsBoundIsRefusedAndTheNextKeyFrameStartsAfresh) {
  HeldGroup group(100);
  group.hold(0, std::vector<std::uint8_t>(60, 1), true);
  try {
    group.hold(1, std::vector<std::uint8_t>(60, 1), false);
    ADD_FAILURE() << "a group of 120 bytes was held under a bound of 100";
  } catch (const ExportError& e) {
    EXPECT_NE(std::string(e.what()).find("without a key frame before the clip's start"), std::string::npos) << e.what();
  }
  // Frames of other groups count apart.
  HeldGroup next(100);
  for (std::int64_t i = 0; i < 10; ++i) next.hold(i, std::vector<std::uint8_t>(60, 1), true);
  EXPECT_EQ(next.size(), 1u);
}

}  // namespace
}  // namespace q58::exporter
