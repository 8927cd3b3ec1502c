#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exporter/Exporter.h"
#include "platform/Desktop.h"
#include "platform/JsonText.h"

namespace q58::server {

// Exports of raw recordings that the page starts: the folder is chosen in a dialog, the
// export runs on a worker thread of its own while the page polls its progress and may
// cancel it, and an alert names the files at the end. One export at a time.
// Thread: begin() and status() and cancel() on the connection queue; choose() on the
// main thread; the worker thread runs the export. The state is guarded by mutex_.
class ExportService {
 public:
  // lastFolderList: the property list that remembers the last folder chosen.
  ExportService(platform::Desktop& desktop, std::string lastFolderList);
  ~ExportService();  // cancels a running export and waits for it
  ExportService(const ExportService&) = delete;
  ExportService& operator=(const ExportService&) = delete;

  struct Status {
    std::string state = "idle";  // idle, choosing, running, done, failed, cancelled
    double done = 0;             // share of the work done, 0 to 1
    std::vector<std::string> files;
    std::string message;  // why it failed
  };
  Status status() const;
  // The status as the page reads it: a JSON object.
  std::string statusJson() const;

  // Work the worker does before the export, such as copying what it reads out of the card:
  // it may change the request, reports its share done, and throws exporter::ExportError.
  using Prepare = std::function<void(exporter::ExportRequest&, const exporter::ProgressHandler&)>;

  // Marks a new export as being set up; false while another one is (then nothing changes).
  bool begin();
  // Main thread, after begin(): asks for the folder, then starts the export there. A
  // dialog cancelled makes the service idle again. held lives until the export ends (the
  // file it reads, for one).
  void choose(exporter::ExportRequest request, std::shared_ptr<const void> held = {}, Prepare prepare = {});
  void cancel();

 private:
  struct Job {
    exporter::ExportRequest request;
    std::shared_ptr<const void> held;
    Prepare prepare;  // none once it has run
  };
  // Starts the worker; no other export runs.
  void start(Job job);
  void run(Job job);
  void offerReplacing(Status end, Job job);
  void finished(Status status);

  platform::Desktop& desktop_;
  std::string lastFolderList_;
  mutable std::mutex mutex_;
  Status status_;          // guarded by mutex_
  std::thread worker_;     // joined before the next one starts and at the end
  std::atomic<bool> cancelled_{false};
};

// text with each "%s" in turn replaced by the next value.
std::string fillIn(std::string text, const std::vector<std::string>& values);

// Text as a JSON string, quotes included; bytes that are no UTF-8 become U+FFFD.
using platform::jsonString;

}  // namespace q58::server
