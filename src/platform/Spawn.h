#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/Status.h"
#include "platform/UniqueFd.h"

namespace q58::platform {

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] names the program; no shell is involved
  bool searchPath = false;        // look argv[0] up on PATH when it holds no "/"
  bool pipeInput = false;         // the child's standard input comes from SpawnedProcess::input
  bool pipeOutput = false;        // the child's standard output goes to SpawnedProcess::output
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd input;   // write end of the child's standard input, when piped
  UniqueFd output;  // read end of the child's standard output, when piped
};

// Starts a child process. Standard streams that are not piped, and standard error always,
// stay this process's. Nothing else this process holds open reaches the child (the command
// server's sockets and files other threads write are not all close-on-exec), and the child
// starts with default SIGPIPE handling and no blocked signals whatever ours are, so it ends
// on a broken pipe once we have gone. The caller reaps the child. Fails with "cannot make
// pipes: reason" or "reason: program".
// Thread: any.
Status spawnWithPipes(const SpawnRequest& request, SpawnedProcess& process);

}  // namespace q58::platform
