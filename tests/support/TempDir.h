#pragma once
// A scratch folder for one test, made fresh under the system's temporary folder and
// removed with everything in it when the object goes.
#include <filesystem>
#include <string>
#include <vector>

namespace q58::testsupport {

class TempDir {
 public:
  // name shows in the folder's name, to tell whose folder is left after a crash.
  explicit TempDir(const std::string& name = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names of the files in the folder, hidden ones included, sorted.
  std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

// The whole of a file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace q58::testsupport
