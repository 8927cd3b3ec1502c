#include "platform/Log.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/syslog_sink.h>

namespace q58::log {
namespace {

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The system log. While no log daemon listens on /dev/log, glibc's syslog() opens,
// fails to connect and closes a socket for every message, then drops it: thousands of
// lines (a full card's mark table dump) then cost more than the work they describe. The
// socket's absence is checked at most once a second, and messages are dropped at once
// meanwhile, as syslog() would drop them.
class SystemLogSink final : public spdlog::sinks::syslog_sink<std::mutex> {
 public:
  SystemLogSink() : syslog_sink("q58player", 0, LOG_USER, false) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (daemonListening()) syslog_sink::sink_it_(msg);
  }

 private:
  bool daemonListening() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextCheck_) {
      listening_ = ::access(LOG_SOCKET, W_OK) == 0;
      nextCheck_ = now + std::chrono::seconds(1);
    }
    return listening_;
  }

  static constexpr const char* LOG_SOCKET = "/dev/log";
  // Guarded by the sink's mutex, which base_sink holds around sink_it_.
  std::chrono::steady_clock::time_point nextCheck_{};
  bool listening_ = true;
};

std::mutex loggersMutex;

std::shared_ptr<spdlog::logger>& systemLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<SystemLogSink>();
    auto made = std::make_shared<spdlog::logger>("system", sink);
    made->set_pattern("%v");
    made->set_level(spdlog::level::trace);
    return made;
  }();
  return logger;
}

std::shared_ptr<spdlog::logger>& consoleLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto made = std::make_shared<spdlog::logger>(
        "console", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    made->set_level(spdlog::level::trace);
    return made;
  }();
  return logger;
}

}  // namespace

void system(std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(loggersMutex);
    logger = systemLogger();
  }
  logger->info("{}", message);
}

std::shared_ptr<spdlog::logger> console() {
  std::lock_guard lock(loggersMutex);
  return consoleLogger();
}

std::string describe(const std::vector<std::string>& items) {
  std::string out = "(\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += "    " + items[i];
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  return out + ")";
}

struct Capture::State {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::vector<spdlog::sink_ptr> systemSinks;
  std::vector<spdlog::sink_ptr> consoleSinks;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(loggersMutex);
  state_->systemSinks = systemLogger()->sinks();
  state_->consoleSinks = consoleLogger()->sinks();
  systemLogger()->sinks() = {state_->sink};
  consoleLogger()->sinks() = {state_->sink};
}

Capture::~Capture() {
  std::lock_guard lock(loggersMutex);
  systemLogger()->sinks() = state_->systemSinks;
  consoleLogger()->sinks() = state_->consoleSinks;
}

std::vector<std::string> Capture::lines() const { return state_->sink->lines(); }

bool Capture::contains(std::string_view text) const {
  for (const auto& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

size_t Capture::count(std::string_view text) const {
  size_t n = 0;
  for (const auto& line : lines()) n += line == text ? 1 : 0;
  return n;
}

void Capture::clear() { state_->sink->clear(); }

}  // namespace q58::log
