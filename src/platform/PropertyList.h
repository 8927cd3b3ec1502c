#pragma once
#include <optional>
#include <string>
#include <vector>

namespace q58::platform {

// One-string property lists: an XML property list (version 1.0) whose root array holds
// strings. Written into a temporary file beside the target, then renamed into place, so
// a reader never meets a half-written file.

// The strings of the root array; none when the file is absent or no such list.
std::optional<std::vector<std::string>> readStringList(const std::string& path);

// First string of the root array; none when absent or empty.
std::optional<std::string> readFirstString(const std::string& path);

// Returns false when the file could not be written.
bool writeStringList(const std::string& path, const std::vector<std::string>& strings);

}  // namespace q58::platform
