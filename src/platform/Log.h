#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

namespace q58::log {

// The system log: one plain message per call, without level or prefix.
// Thread: any.
void system(std::string_view message);

template <class... Args>
void system(fmt::format_string<Args...> format, Args&&... args) {
  system(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// The console logger the server's start messages go to (stderr).
std::shared_ptr<spdlog::logger> console();

// Printed form of a list of texts, as diagnostic lines show lists:
// "(\n    a,\n    b\n)"; "(\n)" when empty.
std::string describe(const std::vector<std::string>& items);

// Keeps every system and console log line in memory while it lives, instead of sending
// it to syslog. Tests use it to assert on lines.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;  // some line contains text
  size_t count(std::string_view text) const;   // lines equal to text
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace q58::log
