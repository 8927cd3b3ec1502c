#include "card/CardAccess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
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

// Writes a new chunk file beside the old one and renames it into place when it is
// finished, so that a reader that holds the old one (an export, a snapshot) keeps reading
// what it held. Blocks of zeros become holes, so a mostly empty mark table costs no disk
// space.
class ChunkWriter {
 public:
  explicit ChunkWriter(const std::string& path) : path_(path), partial_(path + ".part") {}
  ~ChunkWriter() {
    if (fd_.get() >= 0) ::unlink(partial_.c_str());
  }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  bool open() {
    fd_.reset(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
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

  // Gives a trailing hole its length, closes the file and gives it the chunk file's name.
  bool finish() {
    bool ok = ::ftruncate(fd_.get(), static_cast<off_t>(written_)) == 0;
    ok = fd_.close() && ok;
    if (::rename(partial_.c_str(), path_.c_str()) != 0) {
      ::unlink(partial_.c_str());
      return false;
    }
    return ok;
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

// Runs argv (no shell) with its standard output on a pipe, hands every block it writes
// to sink until sink returns false, then waits for it and reaps it.
Finished runWithOutput(const std::vector<std::string>& args,
                       const std::function<bool(const unsigned char*, size_t)>& sink) {
  Finished result;
  platform::SpawnedProcess child;
  if (!platform::spawnWithPipes({args, /*searchPath=*/true, /*pipeInput=*/false, /*pipeOutput=*/true}, child).ok())
    return result;
  result.spawned = true;

  std::vector<unsigned char> buffer(COPY_BLOCK);
  for (;;) {
    ssize_t n = ::read(child.output.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!sink(buffer.data(), static_cast<size_t>(n))) break;
  }
  child.output.reset();  // a writer we stopped listening to ends on a broken pipe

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
  platform::OpenedFile device;
  if (platform::openForReading(cardDevice(), device, platform::OpenAccept::RegularFileOrBlockDevice).ok()) {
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
  return readCardUnitsInto(firstUnit, unitCount, config_.chunkPath);
}

ReadOutcome CardAccess::readCardUnitsInto(std::uint32_t firstUnit, std::uint32_t unitCount, const std::string& into) {
  if (!authorized_ && !authorizeCardAccess()) return ReadOutcome::NotStarted;
  const std::string path = cardDevice();
  // Read directly when this process may (the card, or an image standing in for it);
  // anything else goes to the elevated reader, which makes its own checks.
  platform::OpenedFile device;
  if (platform::openForReading(path, device, platform::OpenAccept::RegularFileOrBlockDevice).ok())
    return copyDirect(device.fd.release(), firstUnit, unitCount, into);
  return copyElevated(path, firstUnit, unitCount, into);
}

ReadOutcome CardAccess::copyDirect(int deviceFd, std::uint32_t firstUnit, std::uint32_t unitCount,
                                   const std::string& into) {
  platform::UniqueFd device(deviceFd);
  ChunkWriter chunk(into);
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

ReadOutcome CardAccess::copyElevated(const std::string& device, std::uint32_t firstUnit, std::uint32_t unitCount,
                                     const std::string& into) {
  std::vector<std::string> args = config_.elevationCommand;
  args.insert(args.end(),
              {config_.readHelperPath, std::to_string(firstUnit), std::to_string(unitCount)});
  // The helper reads the fixed name unless told the whole disk found for the card volume.
  if (device != config_.devicePath) args.push_back(device);

  // The chunk file is opened at the first byte that arrives, so a copy that never started
  // (prompt dismissed, polkit refused) leaves it untouched.
  ChunkWriter chunk(into);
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
