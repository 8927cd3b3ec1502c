#include "card/CardAccess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

extern char** environ;

namespace q58::card {
namespace {

constexpr size_t COPY_BLOCK = 1024 * 1024;

// pkexec's own exit statuses: the prompt was dismissed, or polkit refused or failed.
constexpr int PKEXEC_DISMISSED = 126;
constexpr int PKEXEC_REFUSED = 127;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Writes the chunk file from the start, replacing what it held. Blocks of zeros become
// holes, so a mostly empty mark table costs no disk space.
class ChunkWriter {
 public:
  explicit ChunkWriter(const std::string& path) : path_(path) {}

  bool open() {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return fd_.get() >= 0;
  }
  bool isOpen() const { return fd_.get() >= 0; }

  bool write(const unsigned char* data, size_t size) {
    // All zero: the first byte is, and every byte equals the one before it (memcmp runs
    // word-wise where a byte loop would not).
    if (size > 0 && data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0) {
      if (::lseek(fd_.get(), static_cast<off_t>(size), SEEK_CUR) < 0) return false;
      written_ += size;
      return true;
    }
    while (size > 0) {
      ssize_t n = ::write(fd_.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
      written_ += static_cast<size_t>(n);
    }
    return true;
  }

  // Gives a trailing hole its length and closes the file.
  bool finish() {
    bool ok = ::ftruncate(fd_.get(), static_cast<off_t>(written_)) == 0;
    return ::close(fd_.release()) == 0 && ok;
  }

 private:
  std::string path_;
  Fd fd_;
  std::uint64_t written_ = 0;
};

struct Finished {
  bool spawned = false;
  bool exited = false;  // ended by exit, not by a signal
  int status = 0;       // exit status when exited
};

// Runs argv (no shell) with its standard output on a pipe, hands every block it writes
// to sink until sink returns false, then waits for it and reaps it.
Finished runWithOutput(const std::vector<std::string>& args,
                       const std::function<bool(const unsigned char*, size_t)>& sink) {
  Finished result;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return result;
  Fd readEnd(ends[0]), writeEnd(ends[1]);

  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  // Nothing else we hold open reaches the elevated process: the command server's sockets
  // and files other threads write are not all close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with default SIGPIPE handling and no blocked signals, whatever ours are.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int spawnError = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  writeEnd.reset();
  if (spawnError != 0) return result;
  result.spawned = true;

  std::vector<unsigned char> buffer(COPY_BLOCK);
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!sink(buffer.data(), static_cast<size_t>(n))) break;
  }
  readEnd.reset();  // a writer we stopped listening to ends on a broken pipe

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

bool notStarted(const Finished& finished) {
  return !finished.spawned ||
         (finished.exited &&
          (finished.status == PKEXEC_DISMISSED || finished.status == PKEXEC_REFUSED));
}

}  // namespace

CardAccess::CardAccess(Config config) : config_(std::move(config)) {
  if (config_.readHelperPath.empty()) config_.readHelperPath = installedReadHelperPath();
}

std::string CardAccess::installedReadHelperPath() { return Q58_CARD_READER_INSTALL_PATH; }

void CardAccess::setCardWholeDisk(const std::string& disk) {
  std::lock_guard lock(wholeDiskMutex_);
  wholeDisk_ = disk;
}

std::string CardAccess::cardDevice() const {
  std::error_code error;
  if (std::filesystem::exists(config_.devicePath, error)) return config_.devicePath;
  std::lock_guard lock(wholeDiskMutex_);
  return wholeDisk_.empty() ? config_.devicePath : wholeDisk_;
}

bool CardAccess::authorizeCardAccess() {
  Fd device(::open(cardDevice().c_str(), O_RDONLY | O_CLOEXEC));
  if (device.get() >= 0) {
    authorized_ = true;
    return true;
  }
  // A unit count of 0 makes the helper check its arguments and end: only the prompt counts.
  std::vector<std::string> args = config_.elevationCommand;
  args.insert(args.end(), {config_.readHelperPath, "0", "0"});
  Finished finished = runWithOutput(args, [](const unsigned char*, size_t) { return true; });
  if (notStarted(finished) || !finished.exited || finished.status != 0) return false;
  authorized_ = true;
  return true;
}

ReadOutcome CardAccess::readCardUnits(std::uint32_t firstUnit, std::uint32_t unitCount) {
  if (!authorized_ && !authorizeCardAccess()) return ReadOutcome::NotStarted;
  const std::string path = cardDevice();
  int device = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (device >= 0) return copyDirect(device, firstUnit, unitCount);
  return copyElevated(path, firstUnit, unitCount);
}

ReadOutcome CardAccess::copyDirect(int deviceFd, std::uint32_t firstUnit, std::uint32_t unitCount) {
  Fd device(deviceFd);
  ChunkWriter chunk(config_.chunkPath);
  if (!chunk.open()) return ReadOutcome::Failed;

  std::vector<unsigned char> buffer(COPY_BLOCK);
  std::uint64_t offset = firstUnit * CARD_UNIT_SIZE;
  std::uint64_t remaining = unitCount * CARD_UNIT_SIZE;
  bool ok = true;
  while (ok && remaining > 0) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    ssize_t n = ::pread(device.get(), buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A device that ends inside the range fails the copy, like a read error.
    ok = n > 0 && chunk.write(buffer.data(), static_cast<size_t>(n));
    if (!ok) break;
    offset += static_cast<std::uint64_t>(n);
    remaining -= static_cast<std::uint64_t>(n);
  }
  ok = chunk.finish() && ok;
  return ok ? ReadOutcome::Succeeded : ReadOutcome::Failed;
}

ReadOutcome CardAccess::copyElevated(const std::string& device, std::uint32_t firstUnit, std::uint32_t unitCount) {
  std::vector<std::string> args = config_.elevationCommand;
  args.insert(args.end(),
              {config_.readHelperPath, std::to_string(firstUnit), std::to_string(unitCount)});
  // The helper reads the fixed name unless told the whole disk found for the card volume.
  if (device != config_.devicePath) args.push_back(device);

  // The chunk file is opened at the first byte that arrives, so a copy that never started
  // (prompt dismissed, polkit refused) leaves it untouched.
  ChunkWriter chunk(config_.chunkPath);
  bool writeFailed = false;
  Finished finished = runWithOutput(args, [&](const unsigned char* data, size_t size) {
    if (!chunk.isOpen() && !chunk.open()) writeFailed = true;
    if (!writeFailed && !chunk.write(data, size)) writeFailed = true;
    return !writeFailed;
  });
  if (notStarted(finished)) {
    if (chunk.isOpen()) chunk.finish();
    return ReadOutcome::NotStarted;
  }
  // The helper ran: the chunk file now holds exactly what it sent, possibly nothing.
  if (!writeFailed && !chunk.isOpen() && !chunk.open()) writeFailed = true;
  if (chunk.isOpen() && !chunk.finish()) writeFailed = true;
  if (writeFailed || !finished.exited || finished.status != 0) return ReadOutcome::Failed;
  return ReadOutcome::Succeeded;
}

}  // namespace q58::card
