#include "server/BackupCopy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool BackupCopier::start(const std::string& source, const std::string& destination,
                         std::function<void(State)> finished) {
  std::unique_lock lock(mutex_);
  if (progress_.state == State::Copying) return false;
  lock.unlock();
  std::lock_guard workerLock(workerMutex_);
  // A finished worker is joined before the next one starts.
  if (worker_.joinable()) worker_.join();

  auto failWith = [&](const char* why) {
    log::system("Backup cannot start ({}): {} -> {}", why, source, destination);
    std::lock_guard failed(mutex_);
    progress_.state = State::Failed;
    return false;
  };
  platform::OpenedFile opened;
  if (const platform::Status status = platform::openForReading(source, opened); !status.ok()) {
    log::system("Backup source refused: {}", status.message());
    return failWith("source");
  }
  platform::UniqueFd input = std::move(opened.fd);
  const struct stat& info = opened.info;
  std::unique_ptr<CopySink> sink = sinks_(destination);
  if (!sink) return failWith("target");
  lock.lock();
  progress_.state = State::Copying;
  progress_.name = lastComponent(destination);
  progress_.copied = 0;
  progress_.total = static_cast<std::uint64_t>(info.st_size);
  cancelRequested_ = false;
  lock.unlock();
  worker_ = std::thread(
      [this, input = std::move(input), sink = std::move(sink), finished = std::move(finished)]() mutable {
        run(std::move(input), std::move(sink), std::move(finished));
      });
  return true;
}

void BackupCopier::run(platform::UniqueFd input, std::unique_ptr<CopySink> sink,
                       std::function<void(State)> finished) {
  State outcome = State::Done;
  // What the code under the copy throws fails the copy, never the program.
  try {
    std::vector<char> buffer(chunk_);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (cancelRequested_) {
          outcome = State::Cancelled;
          break;
        }
      }
      ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        outcome = State::Failed;
        break;
      }
      if (n == 0) break;
      if (!sink->write(buffer.data(), static_cast<size_t>(n))) {
        outcome = State::Failed;
        break;
      }
      std::lock_guard lock(mutex_);
      progress_.copied += static_cast<std::uint64_t>(n);
    }
  } catch (const std::exception& error) {
    log::system("Backup copy failed: {}", error.what());
    outcome = State::Failed;
  }
  input.reset();
  try {
    if (outcome == State::Done && !sink->finish()) outcome = State::Failed;
    if (outcome != State::Done) sink->discard();
  } catch (const std::exception& error) {
    log::system("Backup copy failed: {}", error.what());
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
