// The shared file and process helpers: atomic replacement, child processes with pipes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/AtomicFile.h"
#include "platform/Spawn.h"

namespace fs = std::filesystem;
using namespace q58;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// A default-made directory_iterator is the end marker, so the distance is the number of direct
// children, files and folders alike.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, WritesReplacesAndFailsWithoutLeavingAnything) {
  TempDir scratch("atomic");
  const fs::path& dir = scratch.path();
  const fs::path file = dir / "select0925.js";

  ASSERT_TRUE(platform::writeFileAtomically(file.string(), "first\n").ok());
  EXPECT_EQ(readFile(file), "first\n");
  // Empty content leaves an empty file in place; it doesn't remove it.
  ASSERT_TRUE(platform::writeFileAtomically(file.string(), "").ok());
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(entries(dir), 1u);  // no temporary file stays beside it

  // The codes are those of the system calls: ENOENT as the parent folder is missing, EISDIR as a
  // file can't take the place of a folder. The table only names "taken"; the folder is created
  // just below, before the loop needs it.
  struct Case {
    const char* name;
    fs::path path;
    int code;
  } failures[] = {
      {"missing folder", dir / "missing" / "x.js", ENOENT},
      {"a folder holds the name", dir / "taken", EISDIR},
  };
  fs::create_directory(dir / "taken");
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    platform::Status status = platform::writeFileAtomically(c.path.string(), "x");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.code(), c.code);
    // rfind with position 0 tests for a prefix. The rest of the message is the system's wording
    // and is left open.
    EXPECT_EQ(status.message().rfind("cannot write " + c.path.string() + ": ", 0), 0u) << status.message();
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  // The two are select0925.js and the folder "taken"; a temporary file left by a failed write
  // would make it three.
  EXPECT_EQ(entries(dir), 2u);
}

TEST(AtomicFile, ANewFileTakesTheModeLessTheUmask) {
  TempDir scratch("atomic-mode");
  const fs::path& dir = scratch.path();
  // The mask belongs to the whole process, so it is set to a known value here and put back
  // afterwards. With 022, the default mode ends as 0644, while 0600 has no bits for the mask to
  // remove.
  const mode_t previous = ::umask(022);
  ASSERT_TRUE(platform::writeFileAtomically((dir / "public").string(), "x").ok());
  ASSERT_TRUE(platform::writeFileAtomically((dir / "private").string(), "x", 0600).ok());
  ::umask(previous);
  EXPECT_EQ(fs::status(dir / "public").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(dir / "private").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A reader polling the file while it is rewritten (as the page polls its scripts) finds one
// whole content or the other, never a mixture or a cut.
TEST(AtomicFile, AConcurrentReaderNeverMeetsPartOfAContent) {
  TempDir scratch("atomic-race");
  const fs::path& dir = scratch.path();
  const std::string path = (dir / "PlayerConf.js").string();
  // Different letters and lengths make a mixture or a cut equal to neither string.
  const std::string a(256 * 1024, 'a'), b(128 * 1024, 'b');
  // Written before the thread starts, so that even the first read finds a complete file.
  ASSERT_TRUE(platform::writeFileAtomically(path, a).ok());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write b, so the first round already changes the content.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(platform::writeFileAtomically(path, i % 2 ? a : b).ok());
    done = true;
  });
  size_t reads = 0, mixed = 0;
  // The limit keeps the loop finite even if the writer is slow to finish.
  while (!done && reads < 100000) {
    const std::string seen = readFile(path);
    ++reads;
    if (seen != a && seen != b) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0u) << "of " << reads << " reads";
}

// Repeats a wait that a signal interrupted. A child killed by a signal gives -1, which no exit
// code can equal.
int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until end of file, which comes only once no process holds the write end any more, so it
// also waits for the child to finish its output. An error other than EINTR ends it with what was
// read so far.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(Spawn, BothPipesReachTheChild) {
  platform::SpawnedProcess child;
  platform::SpawnRequest request{{"cat"}, /*searchPath=*/true, /*pipeInput=*/true, /*pipeOutput=*/true};
  ASSERT_TRUE(platform::spawnWithPipes(request, child).ok());
  const std::string text = "$GPRMC,1\n";
  // The few bytes fit into the pipe's buffer, so writing them all before reading anything can't
  // block.
  ASSERT_EQ(::write(child.input.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // cat ends only when its input does; with this end still open, readAll below would wait forever.
  child.input.reset();  // end of its input
  EXPECT_EQ(readAll(child.output.get()), text);
  EXPECT_EQ(waitForExit(child.pid), 0);
}

TEST(Spawn, AMissingProgramFailsWithItsName) {
  platform::SpawnedProcess child;
  // The failure has to come back from the start itself, with the system's code, and not as the
  // exit status of a child.
  platform::Status started = platform::spawnWithPipes({{"/nonexistent/q58-program"}, false, true, true}, child);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.code(), ENOENT);
  EXPECT_EQ(started.message(), std::string(std::strerror(ENOENT)) + ": /nonexistent/q58-program");
  EXPECT_FALSE(child.input.valid());
  EXPECT_FALSE(child.output.valid());
  // Without a path search a bare name is not looked up.
  EXPECT_FALSE(platform::spawnWithPipes({{"cat"}, false, false, true}, child).ok());
}

// A descriptor this process holds open without close-on-exec (a socket of the command
// server, say) does not reach the child.
TEST(Spawn, OnlyTheStandardStreamsReachTheChild) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // Numbers 0 to 2 are the standard streams, which the child has in any case, so only a number
  // from 3 up proves something.
  ASSERT_GE(inherited, 3);
  platform::SpawnedProcess child;
  // The shell looks itself up: for descriptor 5 it tests /proc/self/fd/5 and prints "open" or
  // "closed".
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(inherited) + " && echo open || echo closed";
  ASSERT_TRUE(platform::spawnWithPipes({{"sh", "-c", probe}, true, false, true}, child).ok());
  EXPECT_EQ(readAll(child.output.get()), "closed\n");
  EXPECT_EQ(waitForExit(child.pid), 0);
  ::close(inherited);
}

}  // namespace
