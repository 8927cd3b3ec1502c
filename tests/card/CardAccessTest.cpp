#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "CardImage.h"
#include "CardTestSupport.h"
#include "card/CardAccess.h"

namespace q58::card {
namespace {

using namespace test;

constexpr std::uint64_t UNIT = CARD_UNIT_SIZE;
constexpr std::uint64_t LIST_FIRST = 134'217'728;  // first byte of unit 8
constexpr std::uint64_t LIST_LAST = 167'772'159;   // last byte of unit 9
constexpr std::uint64_t UNIT_11_LAST = 201'326'591;
constexpr std::uint64_t UNIT_24 = 402'653'184;

// A card image in a temporary folder, read either directly (the process can open the
// device) or through a stand-in for pkexec that logs its argument list and runs the read
// helper over the image (the device path given to the player does not exist).
class CardImageReads : public testing::Test {
 protected:
  explicit CardImageReads(bool elevated) : elevated_(elevated) {}

  void SetUp() override {
    writeImage(2);
    makeExecutable(dir_ / "elevate", "#!/bin/sh\n"
                                     "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + dir_ / "elevation.log" + "'\n"
                                     "echo >> '" + dir_ / "elevation.log" + "'\n"
                                     "if [ -e '" + dir_ / "answer" + "' ]; then exit $(cat '" + dir_ / "answer" + "'); fi\n"
                                     "exec \"$@\"\n");
    ::setenv("Q58_TEST_CARD_DEVICE", image().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("Q58_TEST_CARD_DEVICE"); }

  std::string image() const { return dir_ / "card.img"; }
  std::string chunk() const { return dir_ / "tmpVideo.sd"; }

  void writeImage(size_t dataUnits) {
    fixtures::CardImage card;
    card.slots.resize(dataUnits);
    ASSERT_TRUE(fixtures::writeCardImage(image(), card));
  }

  CardAccess::Config config() const {
    CardAccess::Config c;
    c.chunkPath = chunk();
    c.elevationCommand = {dir_ / "elevate"};
    c.readHelperPath = Q58_IMAGE_CARD_READER;
    c.devicePath = elevated_ ? dir_ / "no-device" : image();
    return c;
  }

  // pkexec's answer from now on: its exit status in place of running the helper.
  void answer(int status) { writeFile(dir_ / "answer", std::to_string(status)); }
  void runHelper() { std::filesystem::remove(dir_ / "answer"); }
  std::string elevationLog() const { return readFile(dir_ / "elevation.log"); }

  TempDir dir_;
  const bool elevated_;
};

// The behaviour both ways of reading share.
class CardAccessTest : public CardImageReads, public testing::WithParamInterface<bool> {
 protected:
  CardAccessTest() : CardImageReads(GetParam()) {}
};

std::string readName(const testing::TestParamInfo<bool>& read) { return read.param ? "Elevated" : "Direct"; }
INSTANTIATE_TEST_SUITE_P(Card, CardAccessTest, testing::Values(false, true), readName);

class DirectCardAccess : public CardImageReads {
 protected:
  DirectCardAccess() : CardImageReads(false) {}
};

class ElevatedCardAccess : public CardImageReads {
 protected:
  ElevatedCardAccess() : CardImageReads(true) {}
};

// Each read copies exactly its units and replaces the chunk file, whatever it held.
TEST_P(CardAccessTest, CopiesExactlyTheUnitsAskedForAndReplacesTheChunk) {
  // Bytes just outside each range carry markers of their own that must not be copied.
  const std::pair<std::uint64_t, unsigned char> markers[] = {
      {LIST_FIRST - 1, 0x11}, {LIST_FIRST, 0xa1},         {LIST_LAST, 0xa2},      {LIST_LAST + 1, 0x12},
      {UNIT_11_LAST, 0x15},   {UNIT_24 - 1, 0x13},         {UNIT_24, 0xc1},        {UNIT_24 + UNIT - 1, 0xc2},
      {UNIT_24 + UNIT, 0x14}};
  for (auto [offset, byte] : markers) writeByte(image(), offset, byte);
  writeFile(chunk(), std::string(3 * UNIT / 1024, '\xff'));
  ::truncate(chunk().c_str(), static_cast<off_t>(3 * UNIT));

  CardAccess card(config());
  ASSERT_EQ(card.readCardUnits(8, 2), ReadOutcome::Succeeded);
  ASSERT_EQ(fileSize(chunk()), 2 * UNIT);
  std::string list = readFile(chunk());
  EXPECT_EQ(list.front(), '\xa1');
  EXPECT_EQ(list.back(), '\xa2');
  EXPECT_EQ(list, readRange(image(), LIST_FIRST, 2 * UNIT));
  EXPECT_EQ(list.find_first_of("\x11\x12\x13\x14\x15"), std::string::npos);

  ASSERT_EQ(card.readCardUnits(24, 1), ReadOutcome::Succeeded);
  ASSERT_EQ(fileSize(chunk()), UNIT);
  std::string unit = readFile(chunk());
  EXPECT_EQ(unit.front(), '\xc1');
  EXPECT_EQ(unit.back(), '\xc2');
  EXPECT_EQ(unit, readRange(image(), UNIT_24, UNIT));
  EXPECT_EQ(unit.find_first_of("\x11\x12\x13\x14\x15"), std::string::npos);
}

// The next read puts a new chunk file in place of the old one: work that opened the old
// one (an export, a snapshot) goes on reading the unit it asked for, and no partial file
// is left beside the chunk file.
TEST_P(CardAccessTest, AReaderOfTheOldChunkKeepsItsBytes) {
  writeByte(image(), UNIT_24, 0xc1);
  writeByte(image(), UNIT_24 + UNIT, 0xd1);
  CardAccess card(config());
  ASSERT_EQ(card.readCardUnits(24, 1), ReadOutcome::Succeeded);
  const int held = ::open(chunk().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(card.readCardUnits(25, 1), ReadOutcome::Succeeded);
  EXPECT_EQ(readFile(chunk()).front(), '\xd1');
  char first = 0;
  EXPECT_EQ(::pread(held, &first, 1, 0), 1);
  EXPECT_EQ(first, '\xc1');
  struct stat st {};
  EXPECT_EQ(::fstat(held, &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), UNIT);
  ::close(held);
  EXPECT_FALSE(std::filesystem::exists(chunk() + ".part"));
}

// A range past the end of the device fails; the chunk file then holds what was there.
TEST_P(CardAccessTest, RangePastTheDeviceEndFails) {
  writeFile(chunk(), "old");
  CardAccess card(config());
  EXPECT_EQ(card.readCardUnits(26, 1), ReadOutcome::Failed);
  EXPECT_EQ(fileSize(chunk()), 0u);
  // A device that ends inside the mark table's second unit.
  ASSERT_EQ(::truncate(image().c_str(), static_cast<off_t>(9 * UNIT + UNIT / 2)), 0);
  EXPECT_EQ(card.readCardUnits(8, 2), ReadOutcome::Failed);
  EXPECT_EQ(readFile(chunk()), readRange(image(), 8 * UNIT, UNIT + UNIT / 2));
}

// A copy into a file of the caller's that fails part way leaves no file there: neither the
// part copied nor what the file held before passes for the units asked for.
TEST_P(CardAccessTest, AFailedCopyIntoAFileLeavesNoFileThere) {
  const std::string into = dir_ / "unit.sd";
  writeFile(into, "an older unit");
  CardAccess card(config());
  EXPECT_EQ(card.readCardUnitsInto(25, 2, into), ReadOutcome::Failed);  // the image ends after unit 25
  EXPECT_FALSE(std::filesystem::exists(into));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  writeByte(image(), UNIT_24 + 2 * UNIT - 1, 0xc9);
  ASSERT_EQ(card.readCardUnitsInto(24, 2, into), ReadOutcome::Succeeded);
  EXPECT_EQ(fileSize(into), 2 * UNIT);
  EXPECT_EQ(readRange(into, 2 * UNIT - 1, 1), "\xc9");
}

// The look at a unit's first pages reads them into memory and copies nothing else.
TEST_P(CardAccessTest, TheStartOfAUnitIsReadAlone) {
  writeByte(image(), UNIT_24, 0xc1);
  writeByte(image(), UNIT_24 + 65535, 0xc2);
  writeByte(image(), UNIT_24 + 65536, 0xc3);
  CardAccess card(config());
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(card.readCardUnitStart(24, 65536, bytes), ReadOutcome::Succeeded);
  ASSERT_EQ(bytes.size(), 65536u);
  EXPECT_EQ(bytes.front(), 0xc1);
  EXPECT_EQ(bytes.back(), 0xc2);
  EXPECT_EQ(card.readCardUnitStart(26, 16384, bytes), ReadOutcome::Failed);  // past the image's end
  EXPECT_FALSE(std::filesystem::exists(chunk()));
}

// Copies from several threads into one file each leave a whole unit there, never a mix.
TEST_P(CardAccessTest, CopiesIntoOneFileFromTwoThreadsLeaveOneWholeUnit) {
  for (std::uint32_t unit : {24u, 25u}) {
    writeByte(image(), unit * UNIT, static_cast<unsigned char>(unit));
    writeByte(image(), unit * UNIT + UNIT / 2, static_cast<unsigned char>(unit));
    writeByte(image(), (unit + 1) * UNIT - 1, static_cast<unsigned char>(unit));
  }
  CardAccess card(config());
  const std::string into = dir_ / "unit.sd";
  for (int round = 0; round < 3; ++round) {
    std::thread other([&] { EXPECT_EQ(card.readCardUnitsInto(25, 1, into), ReadOutcome::Succeeded); });
    EXPECT_EQ(card.readCardUnitsInto(24, 1, into), ReadOutcome::Succeeded);
    other.join();
    ASSERT_EQ(fileSize(into), UNIT);
    const std::string first = readRange(into, 0, 1);
    EXPECT_EQ(readRange(into, UNIT / 2, 1), first);
    EXPECT_EQ(readRange(into, UNIT - 1, 1), first);
  }
}

TEST_F(DirectCardAccess, ReadsWithoutAsking) {
  CardAccess card(config());
  EXPECT_FALSE(card.hasAuthorization());
  EXPECT_TRUE(card.authorizeCardAccess());
  EXPECT_TRUE(card.hasAuthorization());
  EXPECT_EQ(card.readCardUnits(24, 1), ReadOutcome::Succeeded);
  EXPECT_EQ(elevationLog(), "");
}

// The elevated copy runs pkexec with the helper, the first unit and the count; the first
// read of a run asks for the right with a count of 0, which reads nothing.
TEST_F(ElevatedCardAccess, ElevationArgumentList) {
  CardAccess card(config());
  ASSERT_EQ(card.readCardUnits(8, 2), ReadOutcome::Succeeded);
  ASSERT_EQ(card.readCardUnits(25, 1), ReadOutcome::Succeeded);
  const std::string helper = Q58_IMAGE_CARD_READER;
  EXPECT_EQ(elevationLog(), "[" + helper + "][0][0]\n[" + helper + "][8][2]\n[" + helper + "][25][1]\n");

  // Without the fixed name, the card volume's whole disk is named to the helper.
  card.setCardWholeDisk("/dev/q58-no-such-disk");
  EXPECT_EQ(card.readCardUnits(24, 1), ReadOutcome::Failed);  // the helper finds no such disk
  EXPECT_TRUE(elevationLog().ends_with("[" + helper + "][24][1][/dev/q58-no-such-disk]\n"))
      << elevationLog();
}

TEST_F(ElevatedCardAccess, PkexecStatusesGiveTheOutcomes) {
  CardAccess card(config());
  ASSERT_TRUE(card.authorizeCardAccess());
  writeFile(chunk(), "kept");
  const struct {
    int status;
    ReadOutcome outcome;
    const char* chunkAfter;
  } cases[] = {{126, ReadOutcome::NotStarted, "kept"},
               {127, ReadOutcome::NotStarted, "kept"},
               {1, ReadOutcome::Failed, ""},
               {2, ReadOutcome::Failed, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    writeFile(chunk(), "kept");
    answer(c.status);
    EXPECT_EQ(card.readCardUnits(24, 1), c.outcome);
    EXPECT_EQ(readFile(chunk()), c.chunkAfter);
  }
  runHelper();
  EXPECT_EQ(card.readCardUnits(24, 1), ReadOutcome::Succeeded);
}

// The elevated processes get standard input, output and error and nothing else the player
// holds open (the command server's sockets, a file another thread is writing).
TEST_F(ElevatedCardAccess, ElevationInheritsNoOtherDescriptors) {
  makeExecutable(dir_ / "elevate", "#!/bin/sh\n"
                                   "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + dir_ / "fds" + "'\n"
                                   "exec \"$@\"\n");
  const std::string held = dir_ / "held-open";
  writeFile(held, "x");
  const int fd = ::open(held.c_str(), O_RDONLY);  // without close-on-exec, like a socket
  ASSERT_GE(fd, 0);
  CardAccess card(config());
  EXPECT_EQ(card.readCardUnits(24, 1), ReadOutcome::Succeeded);
  ::close(fd);
  const std::string fds = readFile(dir_ / "fds");
  EXPECT_NE(fds.find("pipe:["), std::string::npos) << "no standard output in the listing: " << fds;
  EXPECT_EQ(fds.find(held), std::string::npos) << fds;
}

TEST_F(ElevatedCardAccess, ElevationThatCannotStartGivesNotStarted) {
  auto c = config();
  c.elevationCommand = {dir_ / "no-such-pkexec"};
  CardAccess card(c);
  writeFile(chunk(), "kept");
  EXPECT_FALSE(card.authorizeCardAccess());
  EXPECT_EQ(card.readCardUnits(8, 2), ReadOutcome::NotStarted);
  EXPECT_EQ(readFile(chunk()), "kept");
}

// A dismissed or refused prompt leaves the chunk file and the kept authorization as they
// were, and a unit read without an authorization asks for one first.
TEST_F(ElevatedCardAccess, RefusedAuthorizationChangesNothing) {
  writeFile(chunk(), "kept");
  const std::string helper = Q58_IMAGE_CARD_READER;
  for (int status : {126, 127}) {
    SCOPED_TRACE(status);
    std::filesystem::remove(dir_ / "elevation.log");
    answer(status);
    CardAccess fresh(config());
    EXPECT_FALSE(fresh.authorizeCardAccess());
    EXPECT_FALSE(fresh.hasAuthorization());
    EXPECT_EQ(fresh.readCardUnits(24, 1), ReadOutcome::NotStarted);
    EXPECT_EQ(elevationLog(), "[" + helper + "][0][0]\n[" + helper + "][0][0]\n");
    EXPECT_EQ(readFile(chunk()), "kept");
  }

  runHelper();
  CardAccess card(config());
  ASSERT_TRUE(card.authorizeCardAccess());
  answer(126);
  EXPECT_FALSE(card.authorizeCardAccess());
  EXPECT_TRUE(card.hasAuthorization());
  EXPECT_EQ(readFile(chunk()), "kept");
}

}  // namespace
}  // namespace q58::card
