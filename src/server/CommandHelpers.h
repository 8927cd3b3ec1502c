#pragma once
#include <optional>
#include <string>

#include "server/MyHTTPConnection.h"

// Pieces the command bodies share: how they read their request targets and build replies.
namespace q58::server {

// A file's bytes as a reply; empty when it cannot be read.
DataReply fileReply(const std::string& path);
// The path values of the player commands arrive percent-escaped from the page.
std::optional<std::string> decodedPath(const std::string& value);
void logMissingKey(const char* key, const std::string& target);
// The pieces the request target splits into at every "?log=", under the row's heading.
void logPieces(const char* heading, const std::string& target);
// A time in seconds from the page, through the one parser of page times.
std::optional<double> pageSeconds(const std::optional<std::string>& value);
DataReply jsonReply(std::string body);
// The trip a telemetry command names with "?trip=": none when it names none, or names a
// card unit other than the one playing (only that one is in the chunk file).
std::optional<std::string> tripPathOf(const std::string& target, const std::string& playing);

}  // namespace q58::server
