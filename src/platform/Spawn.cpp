/*
 * Starts a child process with posix_spawn, wiring its standard input and output to pipes on
 * request. spawnWithPipes makes the pipes first, then describes in a SpawnSetup what the child
 * does between fork and exec, then spawns. UniqueFd and SpawnSetup release what they own on each
 * return, so a failure needs no cleanup code and leaves the caller's SpawnedProcess as it was.
 */
#include "platform/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace q58::platform {
namespace {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

bool makePipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec from the start, so a child another thread spawns at the same moment does not
  // inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.readEnd.reset(fds[0]);
  pipe.writeEnd.reset(fds[1]);
  return true;
}

// The spawn attributes and file actions, destroyed however the spawn ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Status spawnWithPipes(const SpawnRequest& request, SpawnedProcess& process) {
  if (request.argv.empty()) return Status::failure("no program to start");
  Pipe input, output;
  if ((request.pipeInput && !makePipe(input)) || (request.pipeOutput && !makePipe(output)))
    return Status::fromErrno("cannot make pipes", errno);

  SpawnSetup setup;
  if (request.pipeInput) posix_spawn_file_actions_adddup2(&setup.actions, input.readEnd.get(), STDIN_FILENO);
  if (request.pipeOutput) posix_spawn_file_actions_adddup2(&setup.actions, output.writeEnd.get(), STDOUT_FILENO);
  // File actions run in the order they were added, so this must come after the dup2 calls: it
  // closes the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t defaults, noneBlocked;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly; the signal
  // mask is inherited in the same way.
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &noneBlocked);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // The pointers borrow the strings of request.argv, which outlives the call.
  for (const std::string& argument : request.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error = request.searchPath
                        ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ)
                        : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno.
  if (error != 0) return Status::failure(std::string(std::strerror(error)) + ": " + request.argv[0], error);

  process.pid = pid;
  // The child's ends are the child's alone: a reader here sees the end of its output once
  // it has gone.
  process.input = std::move(input.writeEnd);
  process.output = std::move(output.readEnd);
  return {};
}

}  // namespace q58::platform
