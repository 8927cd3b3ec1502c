#pragma once
#include <optional>
#include <string>

namespace q58::app {

// The key of one run of the program: 256 bits from the system's random source, as 64
// lower-case hexadecimal digits. Throws when the random source fails.
std::string makeRunKey();

// The key file of a run: <runtime folder>/q58player/key, one line, readable by the user
// alone, so the user's own scripts and tests can send commands; removed when the object
// goes (at the program's end). The folder is made 0700; an existing one must be a real
// folder of ours (no symbolic link), else nothing is written.
// Thread: the main thread.
class RunKeyFile {
 public:
  RunKeyFile(const std::string& runtimeFolder, const std::string& key);
  ~RunKeyFile();
  RunKeyFile(const RunKeyFile&) = delete;
  RunKeyFile& operator=(const RunKeyFile&) = delete;

  // The file written; none when it could not be (logged).
  const std::optional<std::string>& path() const { return path_; }

 private:
  std::optional<std::string> path_;
};

// The page address with the key's value hidden, for the log.
std::string withoutKey(const std::string& address);

}  // namespace q58::app
