#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

// A recording's backup copy, made on a worker thread so the window stays alive while
// gigabytes go to a slow stick, with its progress for the page.
namespace q58::server {

// Where the copy's bytes go.
class CopySink {
 public:
  virtual ~CopySink() = default;
  virtual bool write(const char* data, size_t size) = 0;
  // Flushes and closes; false when the bytes did not all reach the file.
  virtual bool finish() = 0;
  // Closes and removes what was written: a copy that did not finish leaves nothing.
  virtual void discard() = 0;
};

// Makes the sink for a target path; none when it cannot be created. The target must not
// exist and is never replaced: the bytes go to a hidden partial file in the same folder
// that takes the target's name once complete.
using SinkFactory = std::function<std::unique_ptr<CopySink>(const std::string& path)>;
std::unique_ptr<CopySink> openFileSink(const std::string& path);

// One backup flow at a time: the save dialog, then the copy. Each flow has a number, so
// the page can tell its own flow from an earlier one.
// Thread: any; the finished callback runs on the worker thread.
class BackupCopier {
 public:
  enum class State { Idle, Choosing, Copying, Done, Failed, Cancelled };
  struct Progress {
    std::uint64_t flow = 0;  // 0: none yet
    State state = State::Idle;
    std::string name;  // the copy's file name
    std::uint64_t copied = 0, total = 0;
  };

  explicit BackupCopier(SinkFactory sinks = openFileSink, size_t chunk = 1 << 20);
  ~BackupCopier();  // cancels a running copy and waits for it
  BackupCopier(const BackupCopier&) = delete;
  BackupCopier& operator=(const BackupCopier&) = delete;

  // A flow begins: the save dialog is shown for name. None while a copy runs.
  std::optional<std::uint64_t> beginChoosing(const std::string& name);
  // The flow ended before any copy (cancelled dialog, taken name...): Idle, or Failed.
  void endWithoutCopy(bool failed);
  // Starts copying source to destination on the worker thread; finished gets Done,
  // Failed or Cancelled once the copy has ended and a partial file is gone, before the
  // progress shows the outcome; it is let go before then too, so it may own the copier.
  // False when the source cannot be read or the target cannot be created (the flow then
  // has Failed).
  bool start(const std::string& source, const std::string& destination, std::function<void(State)> finished);
  // Reads card unit k of a copy (0 for the first), on the worker thread: a descriptor
  // whose first UNIT_BYTES from its start are the unit's pages; an invalid one when the
  // unit cannot be read.
  using UnitReader = std::function<platform::UniqueFd(std::size_t k)>;
  static constexpr std::uint64_t UNIT_BYTES = 16ull << 20;
  static constexpr std::uint64_t LEAD_IN_BYTES = 32ull << 20;
  // Copies count card units into one ".sd" recording file at destination, as the camera's
  // recording files hold them: the lead-in (zeros), then each unit's pages in order, read
  // by unit one after the other on the worker. Otherwise as start; a unit that cannot be
  // read fails the copy and leaves nothing.
  bool startUnits(std::size_t count, UnitReader unit, const std::string& destination,
                  std::function<void(State)> finished);
  // Asks a running copy to stop; it removes its partial file.
  void cancel();
  // Cancels a running copy and waits until it has ended.
  void stop();
  Progress progress() const;

 private:
  // What the worker copies into the sink, with copy() for the bytes of a descriptor and
  // zeros() for a stretch of zero bytes; each gives the copy's outcome so far.
  class Copy;
  using Body = std::function<State(Copy&)>;
  bool startWorker(std::uint64_t total, const std::string& destination, Body body, std::function<void(State)> finished);
  void run(Body body, std::unique_ptr<CopySink> sink, std::function<void(State)> finished);

  SinkFactory sinks_;
  size_t chunk_;
  mutable std::mutex mutex_;
  Progress progress_;
  bool cancelRequested_ = false;
  std::mutex workerMutex_;  // guards worker_: started on the main thread, stopped from any
  std::thread worker_;
};

// The progress as the page reads it: {"flow":n,"state":"copying","name":"...","copied":n,"total":n}.
std::string progressJson(const BackupCopier::Progress& progress);

}  // namespace q58::server
