#pragma once
#include <memory>

namespace q58::server {

struct ConnectionServices;

// The open-file flow: the user picks one recording or a folder of recordings while the
// program runs; the disk list, select0925.js and the player follow the choice.
// Thread: main.
class OpenFileFlow {
 public:
  explicit OpenFileFlow(std::shared_ptr<const ConnectionServices> services) : services_(std::move(services)) {}

  void openFileMethod();

 private:
  std::shared_ptr<const ConnectionServices> services_;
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
