// The commands of the .TS telemetry: open a file, the fix at a time, the raw player's fix.
#include "server/MyHTTPConnection.h"

#include "platform/Log.h"
#include "server/CommandHelpers.h"
#include "server/Files.h"
#include "server/Requests.h"

namespace q58::server {

// --- transport-stream telemetry ---------------------------------------------------------

std::optional<Reply> MyHTTPConnection::openCommand(const Request& request) {
  auto value = keyValue(request.target, "?file=");
  std::optional<std::string> path = value ? percentDecode(*value) : std::nullopt;
  if (!path || !files::exists(*path)) {
    log::system("Cannot find file at {}", path ? *path : value.value_or(""));
    return std::nullopt;
  }
  std::optional<std::string> first = services_->telemetry.openFile(*path);
  // A failed start is logged by the telemetry service; no further row matches.
  if (!first) return DocumentRootReply{request.resolved};
  return DataReply{*first};
}

std::optional<Reply> MyHTTPConnection::nextCommand(const Request& request) {
  if (!services_->telemetry.hasExtractor()) {
    log::system("next called with pipeTask not init\n");
    return DocumentRootReply{request.resolved};
  }
  auto value = keyValue(request.target, "?pos=");
  if (!value) {
    logMissingKey("?pos=", request.target);
    return DocumentRootReply{request.resolved};
  }
  log::system("Next Frame with {}", *value);
  return DataReply{services_->telemetry.GetGPSdata(*value)};
}

std::optional<Reply> MyHTTPConnection::gpsCommand(const Request&) {
  auto pair = services_->player.GetGPSData_Analy();
  return DataReply{pair ? services_->telemetry.GetGPSdata_SD(*pair) : services_->telemetry.GetGPSdata("0.0")};
}

}  // namespace q58::server
