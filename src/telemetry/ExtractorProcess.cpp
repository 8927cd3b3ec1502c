/*
 * Runs a child program over two pipes, sending bytes to its input and collecting its output up to
 * a deadline. launch() ends any earlier child before it spawns the next one. send() and receive()
 * then use raw descriptors borrowed from the owning pipe objects, where -1 means closed. end()
 * closes the pipes before it signals and reaps the child; reaped_ keeps a repeated call, such as
 * the destructor's, from signalling a process id the system may have given away again.
 */
#include "telemetry/ExtractorProcess.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/Spawn.h"

namespace q58::telemetry {
namespace {

// Writes with SIGPIPE held back for this thread only, so a closed reader makes write fail
// with EPIPE instead of ending the process; a SIGPIPE raised here is consumed.
bool writeWithoutSigpipe(int fd, std::string_view bytes) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE already pending here was not raised by this write, so it must be left for its own
  // receiver.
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
  // The signal has to be taken while still blocked: restoring the mask first would deliver it. The
  // zero timeout keeps this from waiting.
  if (broken && !alreadyPending) {
    timespec zero{};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

}  // namespace

ExtractorProcess::~ExtractorProcess() { end(); }

platform::Status ExtractorProcess::launch(const std::string& executable, const std::string& path) {
  end();
  // Cleared before spawning, so a failed start leaves started() false even after an earlier child.
  pipeTask.reset();
  reaped_ = false;

  platform::SpawnedProcess child;
  platform::SpawnRequest request{{executable, "-i", path, "-f", "null", "-"}};
  request.pipeInput = true;
  request.pipeOutput = true;
  if (platform::Status started = platform::spawnWithPipes(request, child); !started.ok()) return started;

  pipeTask = child.pid;
  inputPipe = std::move(child.output);
  outputPipe = std::move(child.input);
  readHandle = inputPipe.get();
  writeHandle = outputPipe.get();
  return {};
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
    // The deadline covers the whole read; bytes gathered so far are dropped.
    if (left <= 0) return std::nullopt;
    pollfd waitFor{readHandle, POLLIN, 0};
    int ready = ::poll(&waitFor, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    // Never asks beyond n, so the next reply stays in the pipe: for n = 5000, at most 4096 bytes,
    // then the remaining 904.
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
    // A result of 0 means the child is still running, so polling goes on.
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
