#pragma once
// What the benchmarks share: timing a command as a child process, medians, the machine's
// load printed beside the figures, and a scratch folder that goes when the run ends.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace q58::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

enum class Output { Shown, Discarded };

// Runs a command (looked up on PATH) and waits for it; returns the wall seconds from its
// start to its end. Throws when it cannot start or does not exit with 0.
inline double runCommand(const std::vector<std::string>& args, Output output = Output::Shown) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == Output::Discarded) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot run " + args[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return seconds(end - start);
}

struct Spread {
  double median = 0, worst = 0;
};
// The median and the largest of some timings (at least one).
inline Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return Spread{values[values.size() / 2], values.back()};
}
inline double median(std::vector<double> values) { return spread(std::move(values)).median; }

// "load 2.61": the one-minute load average, printed beside figures measured on a shared
// machine, where the load moves them far more than most changes do.
inline std::string loadNote() {
  std::ifstream in("/proc/loadavg");
  std::string oneMinute;
  if (!(in >> oneMinute)) return "load unknown";
  return "load " + oneMinute;
}

// Runs body with a fresh scratch folder under the system's temporary folder, removed
// afterwards whether body finished or threw. The program's exit code: 1, with the error
// on standard error, when body threw.
inline int runInScratchFolder(const char* program, const std::function<void(const std::filesystem::path&)>& body) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (std::string("q58-") + program + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int code = 0;
  try {
    body(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    code = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return code;
}

}  // namespace q58::bench
