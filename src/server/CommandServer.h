#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pagescripts/Recordings.h"
#include "platform/Desktop.h"
#include "platform/Folders.h"
#include "platform/Status.h"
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
  // The card the trips read their units' routes from; none: card trips get no routes.
  card::CardAccess* card = nullptr;
};

struct ConnectionServices;

// The embedded HTTP server on 127.0.0.1: one Asio thread serves every request of every
// connection one at a time (the connection queue). Reads and writes are asynchronous
// with a timeout, so a stalled client holds only its own connection.
// Thread: start, port, setTimeout and stop from the owner's thread (the main thread).
class CommandServer {
 public:
  explicit CommandServer(ServerContext context);
  // Connections reach exactly these services (tests pass their own player and telemetry).
  explicit CommandServer(std::shared_ptr<const ConnectionServices> services);
  ~CommandServer();  // stops the queue thread
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Connections open at once. Past it, a new connection takes the place of one that only
  // waits: for its first request, or for over a second for its next; else it is refused
  // at once.
  static constexpr size_t MAX_CONNECTIONS = 64;

  // How long a connection may wait for a whole request header, counted from the moment it
  // starts waiting for the request whatever bytes trickle in, or for the rest of a request
  // or for the peer to take a reply, before it is closed. Set before start; 30 seconds
  // unless set.
  void setTimeout(std::chrono::milliseconds timeout);

  // The run's key, which every command request must carry in its X-Q58-Key header. Set
  // before start; without one no command runs.
  void setKey(std::string key);

  // Starts listening; fails with the reason when the port cannot be bound.
  platform::Status start(std::uint16_t port, const std::string& documentRoot);
  std::uint16_t port() const;  // the bound port (useful when started on port 0 in tests)
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q58::server
