#pragma once
#include <string>

namespace q58::app {

// The installation prefix the running executable belongs to: the folder above the one
// holding it (<prefix>/bin/q58player). Holds in the build tree too, where the executable
// lies in <build>/bin and the resources in <build>/share.
std::string installPrefix(const std::string& executablePath);

// The running executable's absolute path (from /proc/self/exe).
std::string executablePath();

}  // namespace q58::app
