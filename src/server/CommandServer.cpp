#include "server/CommandServer.h"

namespace q58::server {

struct CommandServer::Impl {
  explicit Impl(ServerContext c) : context(std::move(c)) {}
  ServerContext context;
  std::uint16_t port = 0;
};

CommandServer::CommandServer(ServerContext context) : impl_(std::make_unique<Impl>(std::move(context))) {}
CommandServer::~CommandServer() = default;
std::optional<std::string> CommandServer::start(std::uint16_t port, const std::string&) {
  impl_->port = port;
  return std::string("not built yet");
}
std::uint16_t CommandServer::port() const { return impl_->port; }
void CommandServer::stop() {}

}  // namespace q58::server
