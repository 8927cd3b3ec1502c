#include "server/CommandHelpers.h"

#include "platform/Log.h"
#include "platform/TimeValue.h"
#include "server/Files.h"
#include "server/Requests.h"

namespace q58::server {

DataReply fileReply(const std::string& path) { return DataReply{files::readBytes(path).value_or("")}; }

// The path values of the player commands arrive percent-escaped from the page.
std::optional<std::string> decodedPath(const std::string& value) {
  auto decoded = percentDecode(value);
  if (!decoded) log::system("Undecodable path:\n{}", value);
  return decoded;
}

void logMissingKey(const char* key, const std::string& target) {
  log::system("No {} in {}", key, target);
}

// The pieces the request target splits into at every "?log=", under the row's heading.
void logPieces(const char* heading, const std::string& target) {
  log::system("\n**********\n{}\n{}\n**********\n", heading, log::describe(splitAt(target, "?log=")));
}

// A time in seconds from the page, through the one parser of page times.
std::optional<double> pageSeconds(const std::optional<std::string>& value) {
  double seconds = 0;
  if (!value || !platform::parseSeconds(*value, seconds).ok()) return std::nullopt;
  return seconds;
}

DataReply jsonReply(std::string body) { return DataReply{std::move(body), "application/json"}; }

// The trip a telemetry command names with "?trip=": none when it names none, or names a
// card unit other than the one playing (only that one is in the chunk file).
std::optional<std::string> tripPathOf(const std::string& target, const std::string& playing) {
  auto value = keyValue(target, "?trip=");
  std::optional<std::string> path = value ? percentDecode(*value) : std::nullopt;
  if (!path || (path->find('?') != std::string::npos && *path != playing)) return std::nullopt;
  return path;
}

}  // namespace q58::server
