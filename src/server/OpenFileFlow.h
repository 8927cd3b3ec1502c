#pragma once
#include <atomic>
#include <memory>
#include <vector>

#include "pagescripts/Recordings.h"

namespace q58::server {

struct ConnectionServices;

// The open-file flow: the user picks one recording or a folder of recordings while the
// program runs; the disk list, select0925.js and the player follow the choice. The
// recordings are dated by their own time (their first and last fixes), which reads their
// first and last pages: that runs on a worker thread of the flow's own, and the flow ends
// back on the main thread.
// Thread: main, but for the dating worker; made by std::make_shared.
class OpenFileFlow : public std::enable_shared_from_this<OpenFileFlow> {
 public:
  explicit OpenFileFlow(std::shared_ptr<const ConnectionServices> services) : services_(std::move(services)) {}

  void openFileMethod();
  // A choice is being dated, or its listing waits for the main thread. Thread: any.
  bool busy() const { return pending_.load() > 0; }

 private:
  // Lists the dated entries of a choice, writes select0925.js and calls the player.
  void listChoice(std::vector<pagescripts::RecordingEntry> entries, bool singleFile);

  std::shared_ptr<const ConnectionServices> services_;
  std::atomic<int> pending_{0};
};

// The About alert: the program's name, version and copyright. Thread: main.
class AboutFlow {
 public:
  explicit AboutFlow(std::shared_ptr<const ConnectionServices> services) : services_(std::move(services)) {}

  void alertVersion();

 private:
  std::shared_ptr<const ConnectionServices> services_;
};

}  // namespace q58::server
