/*
 * Turns the running executable's path into the folder two levels up, from which the resources are
 * found.
 */
#include "app/ResourceFolder.h"

#include <filesystem>

namespace q58::app {

namespace fs = std::filesystem;

std::string installPrefix(const std::string& executable) {
  std::error_code error;
  fs::path path = fs::weakly_canonical(fs::path(executable), error);
  // Where resolving fails, the given path is climbed as text.
  if (error) path = fs::path(executable);
  return path.parent_path().parent_path().string();
}

std::string executablePath() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace q58::app
