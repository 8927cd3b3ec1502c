/*
 * TempDir and TimeZone undo their change when they go out of scope, also after a test that fails
 * early. The file helpers don't report errors: a missing file reads as empty text and has size 0.
 * runProcess starts a program, collects its standard output to the end and then waits for its exit
 * status.
 */
#pragma once
// Temporary folders, time zones, files and child processes for the card tests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace q58::card::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q58-card-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // The error_code overload keeps file system errors from being thrown out of the destructor.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the first object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets TZ for the test's lifetime and restores the previous value.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The value is copied at once because the setenv that follows can invalidate the pointer from
    // getenv. Without an old value the destructor unsets TZ.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns what one pread delivers: fewer bytes at the end of the file, none when it can't be
// opened.
inline std::string readRange(const std::string& path, std::uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? ::pread(fd, bytes.data(), size, static_cast<off_t>(offset)) : -1;
  if (fd >= 0) ::close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

inline void writeByte(const std::string& path, std::uint64_t offset, unsigned char byte) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  [[maybe_unused]] ssize_t n = ::pwrite(fd, &byte, 1, static_cast<off_t>(offset));
  ::close(fd);
}

inline std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

inline void makeExecutable(const std::string& path, const std::string& text) {
  writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

struct ProcessResult {
  int exitStatus = -1;
  std::string output;  // standard output
};

// Runs argv without a shell; standard error stays the test's.
inline ProcessResult runProcess(const std::vector<std::string>& args) {
  ProcessResult result;
  int ends[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action gives it just the copy on
  // standard output.
  if (::pipe2(ends, O_CLOEXEC) != 0) return result;
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // The write end had to be closed here first, or read would never see the end. The output is
  // drained before waitpid because a child blocked on a full pipe never exits.
  if (error == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(ends[0]);
  return result;
}

}  // namespace q58::card::test
