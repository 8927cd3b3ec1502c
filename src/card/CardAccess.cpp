#include "card/CardAccess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "platform/OpenFile.h"
#include "platform/Spawn.h"
#include "platform/UniqueFd.h"

namespace q58::card {
namespace {

constexpr size_t COPY_BLOCK = 1024 * 1024;

// pkexec's own exit statuses: the prompt was dismissed, or polkit refused or failed.
constexpr int PKEXEC_DISMISSED = 126;
constexpr int PKEXEC_REFUSED = 127;

// Writes a new file beside the old one (under a name of its own, so two copies into one
// file never share a partial file) and renames it into place when it is finished, so that
// a reader that holds the old one (an export, a snapshot) keeps reading what it held.
// Blocks of zeros become holes, so a mostly empty mark table costs no disk space.
class ChunkWriter {
 public:
  explicit ChunkWriter(const std::string& path) : path_(path) {}
  ~ChunkWriter() {
    if (fd_.get() >= 0) ::unlink(partial_.c_str());
  }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  bool open() {
    std::string pattern = path_ + ".XXXXXX.part";
    fd_.reset(::mkostemps(pattern.data(), 5, O_CLOEXEC));
    if (fd_.get() < 0) return false;
    partial_ = std::move(pattern);
    return true;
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

  // Gives a trailing hole its length, closes the file and gives it the target's name.
  bool finish() {
    bool ok = ::ftruncate(fd_.get(), static_cast<off_t>(written_)) == 0;
    ok = fd_.close() && ok;
    if (::rename(partial_.c_str(), path_.c_str()) != 0) {
      ::unlink(partial_.c_str());
      return false;
    }
    return ok;
  }

  // A copy that failed: the part is removed and so is the target, which would otherwise
  // pass for the units asked for.
  void discard() {
    if (fd_.get() >= 0) {
      fd_.reset();
      ::unlink(partial_.c_str());
    }
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::string partial_;
  platform::UniqueFd fd_;
  std::uint64_t written_ = 0;
};

struct Finished {
  bool spawned = false;
  bool exited = false;  // ended by exit, not by a signal
  int status = 0;       // exit status when exited
};

// How often a copy waiting for the helper's bytes looks whether it is to stop.
constexpr int STOP_LOOK_MS = 50;

thread_local const CopyStopScope* innermostScope = nullptr;

// Runs argv (no shell) with its standard output on a pipe, hands every block it writes
// to sink until sink returns false, then waits for it and reaps it. A copy told to stop
// stops listening and leaves the child to a reaper of its own: it may be waiting for its
// password prompt, and ends on a broken pipe once it writes.
Finished runWithOutput(const std::vector<std::string>& args,
                       const std::function<bool(const unsigned char*, size_t)>& sink) {
  Finished result;
  platform::SpawnedProcess child;
  if (!platform::spawnWithPipes({args, /*searchPath=*/true, /*pipeInput=*/false, /*pipeOutput=*/true}, child).ok())
    return result;
  result.spawned = true;

  std::vector<unsigned char> buffer(COPY_BLOCK);
  bool stopped = false;
  for (;;) {
    if (CopyStopScope::stopped()) {
      stopped = true;
      break;
    }
    pollfd ready{child.output.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, STOP_LOOK_MS);
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    ssize_t n = ::read(child.output.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!sink(buffer.data(), static_cast<size_t>(n))) break;
  }
  child.output.reset();  // a writer we stopped listening to ends on a broken pipe

  if (stopped) {
    std::thread([pid = child.pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return result;  // not exited: neither succeeded nor refused
  }
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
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

CopyStopScope::CopyStopScope(std::function<bool()> keepGoing)
    : keepGoing_(std::move(keepGoing)), outer_(innermostScope) {
  innermostScope = this;
}

CopyStopScope::~CopyStopScope() { innermostScope = outer_; }

bool CopyStopScope::stopped() {
  for (const CopyStopScope* scope = innermostScope; scope; scope = scope->outer_) {
    if (scope->keepGoing_ && !scope->keepGoing_()) return true;
  }
  return false;
}

namespace {
CardAccess::Config withReadHelper(CardAccess::Config config) {
  if (config.readHelperPath.empty()) config.readHelperPath = CardAccess::installedReadHelperPath();
  return config;
}
}  // namespace

CardAccess::CardAccess(Config config) : config_(withReadHelper(std::move(config))) {}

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
  platform::OpenedFile device;
  if (platform::openForReading(cardDevice(), device, platform::OpenAccept::RegularFileOrBlockDevice).ok()) {
    authorized_ = true;
    return true;
  }
  std::lock_guard prompt(promptMutex_);
  // A unit count of 0 makes the helper check its arguments and end: only the prompt counts.
  std::vector<std::string> args = config_.elevationCommand;
  args.insert(args.end(), {config_.readHelperPath, "0", "0"});
  Finished finished = runWithOutput(args, [](const unsigned char*, size_t) { return true; });
  if (notStarted(finished) || !finished.exited || finished.status != 0) return false;
  authorized_ = true;
  return true;
}

ReadOutcome CardAccess::readCardUnits(std::uint32_t firstUnit, std::uint32_t unitCount) {
  return copyInto(firstUnit, unitCount, config_.chunkPath, /*keepPart=*/true);
}

ReadOutcome CardAccess::readCardUnitsInto(std::uint32_t firstUnit, std::uint32_t unitCount, const std::string& into) {
  return copyInto(firstUnit, unitCount, into, /*keepPart=*/false);
}

ReadOutcome CardAccess::readCardUnitStart(std::uint32_t unit, std::size_t size, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, CARD_UNIT_SIZE));
  bytes.reserve(wanted);
  bool complete = false;
  const ReadOutcome outcome = readUnits(unit, 1, wanted, [&](const unsigned char* data, std::size_t n) {
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }, complete);
  if (outcome == ReadOutcome::NotStarted) return outcome;
  return complete ? ReadOutcome::Succeeded : ReadOutcome::Failed;
}

ReadOutcome CardAccess::copyInto(std::uint32_t firstUnit, std::uint32_t unitCount, const std::string& into,
                                 bool keepPart) {
  // The file is opened at the first byte that arrives, so a copy that never started
  // (prompt dismissed, polkit refused) leaves it untouched.
  ChunkWriter chunk(into);
  bool writeFailed = false;
  bool complete = false;
  const ReadOutcome outcome = readUnits(firstUnit, unitCount, std::uint64_t{unitCount} * CARD_UNIT_SIZE,
                                        [&](const unsigned char* data, std::size_t size) {
                                          if (!chunk.isOpen() && !chunk.open()) writeFailed = true;
                                          if (!writeFailed && !chunk.write(data, size)) writeFailed = true;
                                          return !writeFailed;
                                        },
                                        complete);
  // Nothing came: the part, if any, goes with the writer and the file stays as it was.
  if (outcome == ReadOutcome::NotStarted) return outcome;
  const bool ok = outcome == ReadOutcome::Succeeded && complete && !writeFailed;
  if (!ok && !keepPart) {
    chunk.discard();
    return ReadOutcome::Failed;
  }
  // The read ran: the file now holds exactly what came, possibly nothing.
  if (!writeFailed && !chunk.isOpen() && !chunk.open()) writeFailed = true;
  if (chunk.isOpen() && !chunk.finish()) writeFailed = true;
  return ok && !writeFailed ? ReadOutcome::Succeeded : ReadOutcome::Failed;
}

ReadOutcome CardAccess::readUnits(std::uint32_t firstUnit, std::uint32_t unitCount, std::uint64_t limit,
                                  const Sink& sink, bool& complete) {
  complete = false;
  if (!authorized_ && !authorizeCardAccess()) return ReadOutcome::NotStarted;
  const std::string path = cardDevice();
  // Read directly when this process may (the card, or an image standing in for it);
  // anything else goes to the elevated reader, which makes its own checks.
  platform::OpenedFile opened;
  if (platform::openForReading(path, opened, platform::OpenAccept::RegularFileOrBlockDevice).ok()) {
    platform::UniqueFd device(opened.fd.release());
    std::vector<unsigned char> buffer(COPY_BLOCK);
    std::uint64_t offset = std::uint64_t{firstUnit} * CARD_UNIT_SIZE;
    std::uint64_t remaining = limit;
    while (remaining > 0) {
      if (CopyStopScope::stopped()) return ReadOutcome::Failed;
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
      ssize_t n = ::pread(device.get(), buffer.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // A device that ends inside the range fails the copy, like a read error.
      if (n <= 0 || !sink(buffer.data(), static_cast<size_t>(n))) return ReadOutcome::Failed;
      offset += static_cast<std::uint64_t>(n);
      remaining -= static_cast<std::uint64_t>(n);
    }
    complete = true;
    return ReadOutcome::Succeeded;
  }

  std::vector<std::string> args = config_.elevationCommand;
  args.insert(args.end(), {config_.readHelperPath, std::to_string(firstUnit), std::to_string(unitCount)});
  // The helper reads the fixed name unless told the whole disk found for the card volume.
  if (path != config_.devicePath) args.push_back(path);
  // A read of part of a unit stops listening once it has its bytes: the helper then ends
  // on a broken pipe, which is no failure of the read.
  std::uint64_t got = 0;
  bool sinkStopped = false;
  Finished finished = runWithOutput(args, [&](const unsigned char* data, size_t size) {
    const size_t take = static_cast<size_t>(std::min<std::uint64_t>(size, limit - got));
    if (take > 0 && !sink(data, take)) {
      sinkStopped = true;
      return false;
    }
    got += take;
    return got < limit;
  });
  if (notStarted(finished) && got == 0) return ReadOutcome::NotStarted;
  complete = got == limit && !sinkStopped;
  if (complete && limit < std::uint64_t{unitCount} * CARD_UNIT_SIZE) return ReadOutcome::Succeeded;
  if (!complete || !finished.exited || finished.status != 0) return ReadOutcome::Failed;
  return ReadOutcome::Succeeded;
}

}  // namespace q58::card
