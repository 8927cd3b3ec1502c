// The bound on the end of the process after quit.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/QuitGuard.h"

using namespace q58;
using namespace std::chrono_literals;

namespace {

// Waits for the child to end, up to timeout; its wait status, or none when it still runs
// (it is then killed).
std::optional<int> waitForChild(pid_t child, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST(QuitGuard, EndsAProcessWhoseTeardownHangsAndLeavesAQuickOneAlone) {
  testsupport::TempDir scratch("quit-guard");
  struct Case {
    const char* name;
    bool hangs;
    int expectedExit;
    bool lastWordsRun;
  } cases[] = {
      {"teardown blocked in a read", true, 0, true},
      {"teardown that ends", false, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = scratch.file(std::string(c.hangs ? "hung" : "quick"));
    int never[2];
    ASSERT_EQ(::pipe(never), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::armQuitGuard(200ms, [marker] { std::ofstream(marker) << "ended by the guard"; });
      if (c.hangs) {
        // A worker joined at teardown that waits on a pipe nobody writes.
        std::thread worker([&] {
          char byte;
          [[maybe_unused]] auto n = ::read(never[0], &byte, 1);
        });
        worker.join();
      }
      std::_Exit(3);
    }
    const std::optional<int> status = waitForChild(child, 30s);
    ::close(never[0]);
    ::close(never[1]);
    ASSERT_TRUE(status) << "the process did not end";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.expectedExit);
    EXPECT_EQ(std::filesystem::exists(marker), c.lastWordsRun);
  }
}

}  // namespace
