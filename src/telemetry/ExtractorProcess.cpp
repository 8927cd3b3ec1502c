#include "telemetry/ExtractorProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace q58::telemetry {
namespace {

std::optional<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Writes with SIGPIPE held back for this thread only, so a closed reader makes write fail
// with EPIPE instead of ending the process; a SIGPIPE raised here is consumed.
bool writeWithoutSigpipe(int fd, std::string_view bytes) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

  bool ok = true;
  bool broken = false;
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  if (broken && !alreadyPending) {
    timespec zero{};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

// Runs cleanup when leaving scope.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ExtractorProcess::~ExtractorProcess() { end(); }

std::optional<std::string> ExtractorProcess::launch(const std::string& executable, const std::string& path) {
  end();
  pipeTask.reset();
  reaped_ = false;

  std::optional<Pipe> in = makePipe();
  std::optional<Pipe> out = makePipe();
  if (!in || !out) return std::string("cannot make pipes: ") + std::strerror(errno);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  Finally cleanup{[&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }};
  posix_spawn_file_actions_adddup2(&actions, out->readEnd.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in->writeEnd.get(), STDOUT_FILENO);
  // Nothing else we hold open reaches the extractor: the command server's sockets and
  // files other threads write are not all close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The extractor gets default signal handling whatever this process ignores or blocks,
  // so it ends on a broken pipe once this side has gone.
  sigset_t defaults, noneBlocked;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &noneBlocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> arguments{executable, "-i", path, "-f", "null", "-"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int error = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  if (error != 0) return std::string(std::strerror(error)) + ": " + executable;

  pipeTask = pid;
  in->writeEnd.reset();
  out->readEnd.reset();
  inputPipe = std::move(*in);
  outputPipe = std::move(*out);
  readHandle = inputPipe.readEnd.get();
  writeHandle = outputPipe.writeEnd.get();
  return std::nullopt;
}

bool ExtractorProcess::send(std::string_view bytes) {
  if (writeHandle < 0) return false;
  return writeWithoutSigpipe(writeHandle, bytes);
}

std::optional<std::string> ExtractorProcess::receive(size_t n, Clock::time_point deadline) {
  if (readHandle < 0) return std::nullopt;
  std::string data;
  char buffer[4096];
  while (data.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd waitFor{readHandle, POLLIN, 0};
    int ready = ::poll(&waitFor, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    ssize_t got = ::read(readHandle, buffer, std::min(sizeof buffer, n - data.size()));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // a read error ends the output like a closed pipe
    }
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

void ExtractorProcess::end() {
  inputPipe = {};
  outputPipe = {};
  readHandle = -1;
  writeHandle = -1;
  if (!pipeTask || reaped_) return;
  reaped_ = true;
  pid_t pid = *pipeTask;
  // Without its pipes a well-behaved extractor ends by itself; ask it too, then insist.
  ::kill(pid, SIGTERM);
  auto giveUp = Clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;  // reaped, or not ours to reap
    if (Clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace q58::telemetry
