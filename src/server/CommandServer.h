#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pagescripts/Recordings.h"
#include "platform/Desktop.h"
#include "platform/Folders.h"
#include "player/SDFilePlayer.h"
#include "telemetry/Telemetry.h"

namespace q58::server {

// What the commands reach: the process-wide lists and telemetry, the one raw-card player,
// the desktop for the windows the commands open on the main thread.
struct ServerContext {
  platform::Desktop& desktop;
  platform::Folders folders;
  pagescripts::RecordingLists& lists;
  player::SDFilePlayer& sdPlayer;
  telemetry::TelemetryService& telemetry;
};

// The embedded HTTP server on 127.0.0.1: one Asio thread serves every request of every
// connection one at a time (the connection queue).
class CommandServer {
 public:
  explicit CommandServer(ServerContext context);
  ~CommandServer();  // stops the queue thread

  // Starts listening; returns the error text when the port cannot be bound.
  std::optional<std::string> start(std::uint16_t port, const std::string& documentRoot);
  std::uint16_t port() const;  // the bound port (useful when started on port 0 in tests)
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q58::server
