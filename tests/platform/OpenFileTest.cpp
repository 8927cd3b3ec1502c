// The opener of named paths and the one reader of seconds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/OpenFile.h"
#include "platform/TimeValue.h"

namespace fs = std::filesystem;
using namespace q58;
using testsupport::TempDir;

namespace {

// Runs the opener on a thread of its own so that an open that blocks fails the test in
// place of hanging it.
platform::Status openWithin(const std::string& path, platform::OpenAccept accept, platform::OpenedFile& out) {
  // The promise is held by a shared pointer because the detached thread may outlive this call;
  // whichever side lets go last frees it. Status and file travel as one pair, so the caller gets
  // both or neither.
  auto done = std::make_shared<std::promise<std::pair<platform::Status, platform::OpenedFile>>>();
  auto result = done->get_future();
  // Path and accept are captured by value: the references belong to the caller, and a detached
  // thread could still need them after the caller is gone.
  std::thread([done, path, accept] {
    platform::OpenedFile file;
    platform::Status status = platform::openForReading(path, file, accept);
    done->set_value({std::move(status), std::move(file)});
  }).detach();
  // An open that does not wait finishes far inside 20 seconds, so running out of time is taken as
  // blocked and not as slow.
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the open of " << path << " blocked";
    // std::_Exit skips destructors and exit handlers, so the whole test program ends here with
    // status 1 and later tests do not run.
    std::_Exit(1);  // the blocked thread holds the process; nothing else can end it
  }
  auto [status, file] = result.get();
  // Assigned on refusal too, so whatever out held from an earlier call is replaced.
  out = std::move(file);
  return status;
}

// Each row goes through openWithin with an OpenedFile of its own. The table crosses the kind of
// path with what the caller accepts: a FIFO and a character device stay refused even where a block
// device would be taken.
TEST(OpenFile, OpensFilesAndRefusesEverythingElseWithoutBlocking) {
  TempDir scratch("opener");
  // The five bytes of "pages" are what the size and read checks below count.
  const std::string file = scratch.file("clip.sd");
  { std::ofstream(file) << "pages"; }
  fs::create_symlink(file, scratch.file("link.sd"));
  fs::create_directory(scratch.file("folder"));
  // Opening a FIFO for reading normally waits until some process opens it for writing. Nobody does
  // here, so an opener that simply opened the path would run into the timeout of openWithin.
  ASSERT_EQ(::mkfifo(scratch.file("fifo").c_str(), 0600), 0);
  // Shows that the type is judged at the end of the link; looking at the link itself would let the
  // FIFO behind it through to a blocking open.
  fs::create_symlink(scratch.file("fifo"), scratch.file("link-to-fifo"));

  struct Case {
    const char* name;
    std::string path;
    platform::OpenAccept accept;
    // For a refusal this is the text that follows the path in the message.
    const char* error;  // nullptr: opens
  } cases[] = {
      {"regular file", file, platform::OpenAccept::RegularFile, nullptr},
      {"link to a file", scratch.file("link.sd"), platform::OpenAccept::RegularFile, nullptr},
      {"folder", scratch.file("folder"), platform::OpenAccept::RegularFile, ": is a folder"},
      {"FIFO", scratch.file("fifo"), platform::OpenAccept::RegularFile, ": is a FIFO or special file"},
      {"link to a FIFO", scratch.file("link-to-fifo"), platform::OpenAccept::RegularFile,
       ": is a FIFO or special file"},
      {"FIFO where a device may be", scratch.file("fifo"), platform::OpenAccept::RegularFileOrBlockDevice,
       ": is a FIFO or special file"},
      {"character device", "/dev/zero", platform::OpenAccept::RegularFile, ": is a FIFO or special file"},
      {"character device where a device may be", "/dev/zero", platform::OpenAccept::RegularFileOrBlockDevice,
       ": is a FIFO or special file"},
      {"missing file", scratch.file("gone.sd"), platform::OpenAccept::RegularFile, ": not found"},
      {"missing folder", scratch.file("gone/clip.sd"), platform::OpenAccept::RegularFile, ": not found"},
      {"no name", "", platform::OpenAccept::RegularFile, "no file named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::OpenedFile opened;
    const platform::Status status = openWithin(c.path, c.accept, opened);
    if (!c.error) {
      // ASSERT and not EXPECT, since the checks below use the descriptor and would say nothing
      // useful about a failed open.
      ASSERT_TRUE(status.ok()) << status.message();
      ASSERT_TRUE(opened.fd.valid());
      // Holds for the row with a link as well, so info describes the file the link leads to and
      // not the link.
      EXPECT_TRUE(S_ISREG(opened.info.st_mode));
      EXPECT_EQ(opened.info.st_size, 5);
      // O_NONBLOCK is one way to open a FIFO without waiting, but the flag must not stay on the
      // descriptor that is handed out.
      EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0);  // reads block as usual
      // Close-on-exec is a flag of the descriptor and is read with F_GETFD, unlike the status
      // flags above. Without it a program started by exec would inherit the open file.
      EXPECT_NE(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      char bytes[8] = {};
      // The buffer has room for 8 bytes, so a result of 5 shows that reading starts at the first
      // byte and reaches the end.
      EXPECT_EQ(::read(opened.fd.get(), bytes, sizeof bytes), 5);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_FALSE(opened.fd.valid());
      // The whole message is compared, so the refusal has to name the path exactly as the caller
      // gave it.
      EXPECT_EQ(status.message(), c.path + c.error);
    }
  }
}

TEST(OpenFile, TakesABlockDeviceOnlyWhereThatIsTheJob) {
  // A device node of the loop driver made in a scratch folder; opening it needs no
  // attached file because the opener refuses before any open for reading.
  TempDir scratch("opener-device");
  const std::string node = scratch.file("card");
  // Making a block device node takes a privilege on Linux that an ordinary user lacks, so without
  // it the test is skipped and not failed.
  if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0) GTEST_SKIP() << "cannot make a device node here";
  platform::OpenedFile opened;
  const platform::Status refused = openWithin(node, platform::OpenAccept::RegularFile, opened);
  ASSERT_FALSE(refused.ok());
  // A block device has a refusal text of its own, apart from the one shared by FIFOs and character
  // devices.
  EXPECT_EQ(refused.message(), node + ": is a device, not a file");
  // Where a device is the job it gets past the type check; the loop driver may still refuse
  // a device without a file behind it, but never as a refused type.
  const platform::Status taken = openWithin(node, platform::OpenAccept::RegularFileOrBlockDevice, opened);
  if (taken.ok()) {
    EXPECT_TRUE(S_ISBLK(opened.info.st_mode));
  } else {
    // The refusals by type seen in these tests contain "is a" (a folder, a FIFO, a device), so its
    // absence shows that the failure came from somewhere else.
    EXPECT_EQ(taken.message().find("is a"), std::string::npos) << taken.message();
  }
}

// Number and limit are treated differently: a number that is too large is cut to the limit, while
// malformed, negative or non-finite text is refused. So 120.5 gives 120, and 1e308 does too
// because it is still a finite double, but 1e400 is refused. 1e-400 is too small for a double and
// reads as 0.
TEST(TimeValue, ReadsPlainSecondsAndRefusesTheRest) {
  constexpr double kLength = 120.0;
  struct Case {
    const char* text;
    // A negative limit counts as zero, so "5" under -3 gives 0. A limit above kMaxSeconds does not
    // raise the ceiling, so the result stays at kMaxSeconds.
    double limit;
    double expected;  // NaN: refused
  } cases[] = {
      {"0", kLength, 0},
      {"12", kLength, 12},
      {"3.25", kLength, 3.25},
      {"1e1", kLength, 10},
      {"-0", kLength, 0},
      {"1e-400", kLength, 0},
      {"120", kLength, 120},
      {"120.5", kLength, 120},
      {"1e20", kLength, 120},
      {"1e308", kLength, 120},
      {"1e20", platform::kMaxSeconds * 10, platform::kMaxSeconds},
      {"5", -3, 0},
      {"", kLength, NAN},
      {"abc", kLength, NAN},
      {"NaN", kLength, NAN},
      {"nan", kLength, NAN},
      {"inf", kLength, NAN},
      {"-inf", kLength, NAN},
      {"infinity", kLength, NAN},
      {"1e400", kLength, NAN},
      {"-1e400", kLength, NAN},
      {"-1", kLength, NAN},
      {"-0.001", kLength, NAN},
      {"+5", kLength, NAN},
      {" 5", kLength, NAN},
      {"5 ", kLength, NAN},
      {"5s", kLength, NAN},
      {"0x10", kLength, NAN},
      {"1,5", kLength, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted row yields a negative number, so finding -1 afterwards proves the parser did not
    // write.
    double seconds = -1;
    const platform::Status status = platform::parseSeconds(c.text, seconds, c.limit);
    if (std::isnan(c.expected)) {
      EXPECT_FALSE(status.ok());
      EXPECT_FALSE(status.message().empty());
      EXPECT_EQ(seconds, -1);  // a refused text leaves the value alone
    } else {
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(seconds, c.expected);
      // Negative zero compares equal to 0, so the line above would accept it for "-0"; only the
      // sign bit tells them apart.
      EXPECT_FALSE(std::signbit(seconds));
    }
  }
}

// Parts are joined by sixties: 1:02:03 is 1 * 3600 + 2 * 60 + 3 = 3723. One to three parts are
// accepted, the last may have a fraction, and an empty, negative or non-finite part refuses the
// whole text. Sums beyond kMaxSeconds are cut to it.
TEST(TimeValue, ReadsTheCommandLinesClockForm) {
  struct Case {
    const char* text;
    double expected;  // NaN: refused
  } cases[] = {
      {"90", 90}, {"1:30", 90}, {"1:02:03", 3723}, {"0:0.5", 0.5}, {"1e20", platform::kMaxSeconds},
      {"1:1e308", platform::kMaxSeconds}, {"1:", NAN}, {":30", NAN}, {"1:2:3:4", NAN}, {"1:-5", NAN},
      {"nan:1", NAN}, {"1:inf", NAN}, {"abc", NAN}, {"", NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double seconds = -1;
    const platform::Status status = platform::parseClockSeconds(c.text, seconds);
    if (std::isnan(c.expected)) {
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(seconds, -1);
    } else {
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(seconds, c.expected);
    }
  }
}

// Unlike the parsers, the clamp has no way to refuse, so every input must map to a usable time:
// NaN and negative values become 0, and infinity becomes the limit.
TEST(TimeValue, ClampsComputedTimes) {
  EXPECT_EQ(platform::clampSeconds(NAN, 10), 0);
  EXPECT_EQ(platform::clampSeconds(-5, 10), 0);
  EXPECT_EQ(platform::clampSeconds(5, 10), 5);
  EXPECT_EQ(platform::clampSeconds(std::numeric_limits<double>::infinity(), 10), 10);
  // A limit that is NaN must not spread into the result, as a plain comparison chain could let it.
  EXPECT_EQ(platform::clampSeconds(5, NAN), 5);
  EXPECT_EQ(platform::clampSeconds(1e300), platform::kMaxSeconds);
}

}  // namespace
