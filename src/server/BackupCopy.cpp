#include "server/BackupCopy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/JsonText.h"
#include "platform/Log.h"
#include "platform/OpenFile.h"
#include "platform/UniqueFd.h"

namespace q58::server {
namespace {

// Writes into a hidden partial file beside the target and gives it the target's name only
// when every byte is there: the target never exists half-written, not even after a crash.
class FileSink : public CopySink {
 public:
  FileSink(platform::UniqueFd fd, std::string partial, std::string path)
      : fd_(std::move(fd)), partial_(std::move(partial)), path_(std::move(path)) {}
  ~FileSink() override { discard(); }

  bool write(const char* data, size_t size) override {
    while (size > 0) {
      ssize_t n = ::write(fd_.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool finish() override {
    bool ok = ::fsync(fd_.get()) == 0;  // a stick pulled out now fails here, not silently later
    ok = fd_.close() && ok;
    // Never over a file that took the name meanwhile. File systems without no-replace
    // renames (exFAT sticks) get a check just before a plain rename.
    if (ok && ::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
      struct stat existing {};
      ok = (errno == EINVAL || errno == ENOSYS) && ::lstat(path_.c_str(), &existing) != 0 &&
           ::rename(partial_.c_str(), path_.c_str()) == 0;
    }
    if (!ok) ::unlink(partial_.c_str());
    partial_.clear();
    return ok;
  }

  void discard() override {
    fd_.reset();
    if (!partial_.empty()) ::unlink(partial_.c_str());
    partial_.clear();
  }

 private:
  platform::UniqueFd fd_;
  std::string partial_;
  std::string path_;
};

const char* stateName(BackupCopier::State state) {
  switch (state) {
    case BackupCopier::State::Idle: return "idle";
    case BackupCopier::State::Choosing: return "choosing";
    case BackupCopier::State::Copying: return "copying";
    case BackupCopier::State::Done: return "done";
    case BackupCopier::State::Failed: return "failed";
    case BackupCopier::State::Cancelled: return "cancelled";
  }
  return "idle";
}

std::string lastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::unique_ptr<CopySink> openFileSink(const std::string& path) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) return nullptr;  // never replaced
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string partial = folder + "." + name + ".XXXXXX.part";
  platform::UniqueFd fd(::mkostemps(partial.data(), 5, O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  // A backup is the user's file like any other they save, not a private temporary one.
  if (::fchmod(fd.get(), 0644) != 0) log::system("Backup copy keeps private permissions: {}", partial);
  return std::make_unique<FileSink>(std::move(fd), partial, path);
}

BackupCopier::BackupCopier(SinkFactory sinks, size_t chunk) : sinks_(std::move(sinks)), chunk_(chunk) {}

BackupCopier::~BackupCopier() { stop(); }

std::optional<std::uint64_t> BackupCopier::beginChoosing(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (progress_.state == State::Copying) return std::nullopt;
  progress_ = Progress{progress_.flow + 1, State::Choosing, name, 0, 0};
  return progress_.flow;
}

void BackupCopier::endWithoutCopy(bool failed) {
  std::lock_guard lock(mutex_);
  if (progress_.state == State::Choosing) progress_.state = failed ? State::Failed : State::Idle;
}

// The worker's side of one copy: bytes go to the sink in pieces of the copier's chunk,
// with the progress counted and a cancel seen between pieces.
class BackupCopier::Copy {
 public:
  Copy(BackupCopier& copier, CopySink& sink) : copier_(copier), sink_(sink), buffer_(copier.chunk_) {}

  // Up to limit bytes of fd from its current position; Done at its end or the limit.
  State copy(int fd, std::uint64_t limit = UINT64_MAX) {
    while (limit > 0) {
      if (cancelled()) return State::Cancelled;
      const ssize_t n = ::read(fd, buffer_.data(), static_cast<size_t>(std::min<std::uint64_t>(buffer_.size(), limit)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return State::Failed;
      if (n == 0) break;
      if (const State written = put(static_cast<size_t>(n)); written != State::Done) return written;
      limit -= static_cast<std::uint64_t>(n);
    }
    return State::Done;
  }
  State zeros(std::uint64_t count) {
    std::fill(buffer_.begin(), buffer_.end(), '\0');
    while (count > 0) {
      if (cancelled()) return State::Cancelled;
      const auto n = static_cast<size_t>(std::min<std::uint64_t>(buffer_.size(), count));
      if (const State written = put(n); written != State::Done) return written;
      count -= n;
    }
    return State::Done;
  }
  bool cancelled() const {
    std::lock_guard lock(copier_.mutex_);
    return copier_.cancelRequested_;
  }

 private:
  State put(size_t n) {
    if (!sink_.write(buffer_.data(), n)) return State::Failed;
    std::lock_guard lock(copier_.mutex_);
    copier_.progress_.copied += n;
    return State::Done;
  }
  BackupCopier& copier_;
  CopySink& sink_;
  std::vector<char> buffer_;
};

bool BackupCopier::start(const std::string& source, const std::string& destination,
                         std::function<void(State)> finished) {
  platform::OpenedFile opened;
  if (const platform::Status status = platform::openForReading(source, opened); !status.ok()) {
    log::system("Backup source refused: {}", status.message());
    log::system("Backup cannot start (source): {} -> {}", source, destination);
    std::lock_guard failed(mutex_);
    if (progress_.state != State::Copying) progress_.state = State::Failed;
    return false;
  }
  auto input = std::make_shared<platform::UniqueFd>(std::move(opened.fd));
  return startWorker(static_cast<std::uint64_t>(opened.info.st_size), destination,
                     [input](Copy& copy) { return copy.copy(input->get()); }, std::move(finished));
}

bool BackupCopier::startUnits(std::size_t count, UnitReader unit, const std::string& destination,
                              std::function<void(State)> finished) {
  if (count == 0 || !unit) return false;
  return startWorker(LEAD_IN_BYTES + count * UNIT_BYTES, destination,
                     [count, unit = std::move(unit), destination](Copy& copy) {
                       State outcome = copy.zeros(LEAD_IN_BYTES);
                       for (std::size_t k = 0; k < count && outcome == State::Done; ++k) {
                         if (copy.cancelled()) return State::Cancelled;
                         const platform::UniqueFd input = unit(k);
                         if (!input.valid()) {
                           log::system("Backup: card unit {} of {} cannot be read for {}", k + 1, count, destination);
                           return State::Failed;
                         }
                         outcome = copy.copy(input.get(), UNIT_BYTES);
                       }
                       return outcome;
                     },
                     std::move(finished));
}

bool BackupCopier::startWorker(std::uint64_t total, const std::string& destination, Body body,
                               std::function<void(State)> finished) {
  std::unique_lock lock(mutex_);
  if (progress_.state == State::Copying) return false;
  lock.unlock();
  std::lock_guard workerLock(workerMutex_);
  // A finished worker is joined before the next one starts.
  if (worker_.joinable()) worker_.join();

  std::unique_ptr<CopySink> sink = sinks_(destination);
  if (!sink) {
    log::system("Backup cannot start (target): {}", destination);
    std::lock_guard failed(mutex_);
    progress_.state = State::Failed;
    return false;
  }
  lock.lock();
  progress_.state = State::Copying;
  progress_.name = lastComponent(destination);
  progress_.copied = 0;
  progress_.total = total;
  cancelRequested_ = false;
  lock.unlock();
  worker_ = std::thread([this, body = std::move(body), sink = std::move(sink), finished = std::move(finished)]() mutable {
    run(std::move(body), std::move(sink), std::move(finished));
  });
  return true;
}

void BackupCopier::run(Body body, std::unique_ptr<CopySink> sink, std::function<void(State)> finished) {
  State outcome = State::Failed;
  {
    Copy copy(*this, *sink);
    try {
      outcome = body(copy);
    } catch (const std::exception& error) {
      log::system("Backup failed: {}", error.what());
      outcome = State::Failed;
    }
  }
  body = nullptr;  // the sources it holds are closed before the target takes its name
  try {
    if (outcome == State::Done && !sink->finish()) outcome = State::Failed;
    if (outcome != State::Done) sink->discard();
  } catch (const std::exception& error) {
    log::system("Backup failed: {}", error.what());
    if (outcome == State::Done) {
      outcome = State::Failed;
      try {
        sink->discard();
      } catch (const std::exception&) {
        // Nothing more to do: the copy is reported as failed.
      }
    }
  }
  sink.reset();
  // The outcome is on its way to the main thread before the page can read that the copy
  // has ended.
  if (finished) finished(outcome);
  // The callback may hold owners of this copier. It goes before the outcome shows, so that
  // whoever waits for the outcome and then lets the copier go destroys it on their own
  // thread; destroyed here, the copier would join its own worker.
  finished = nullptr;
  std::lock_guard lock(mutex_);
  progress_.state = outcome;
}

void BackupCopier::cancel() {
  std::lock_guard lock(mutex_);
  if (progress_.state == State::Copying) cancelRequested_ = true;
}

void BackupCopier::stop() {
  cancel();
  std::lock_guard workerLock(workerMutex_);
  if (worker_.joinable()) worker_.join();
}

BackupCopier::Progress BackupCopier::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::string progressJson(const BackupCopier::Progress& progress) {
  return "{\"flow\":" + std::to_string(progress.flow) + ",\"state\":\"" + stateName(progress.state) +
         "\",\"name\":" + platform::jsonString(progress.name) + ",\"copied\":" + std::to_string(progress.copied) +
         ",\"total\":" + std::to_string(progress.total) + "}";
}

}  // namespace q58::server
