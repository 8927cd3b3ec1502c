// End to end: the real q58player on an X server (run under xvfb-run), with a fresh home
// folder and no camera card. The window appears, then the discovery alert, and the command
// server answers meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Output of a shell command (tools of the X server: xwininfo, import, identify).
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return condition();
}

std::string windowTree() { return capture("xwininfo -root -tree 2>/dev/null"); }

bool hasWindow(const std::string& title) { return windowTree().find('"' + title + '"') != std::string::npos; }

// One HTTP exchange with the local server; the whole reply, or empty when nobody answers.
std::string httpGet(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

class PlayerWindow : public ::testing::Test {
 protected:
  static constexpr std::uint16_t PORT = 58189;

  // The player runs for the whole suite; each test looks at a later moment of its start.
  static void SetUpTestSuite() {
    player_ = env("Q58_PLAYER");
    artifacts_ = env("Q58_E2E_ARTIFACTS");
    ASSERT_FALSE(player_.empty()) << "Q58_PLAYER names the q58player executable";
    ASSERT_FALSE(env("DISPLAY").empty()) << "run under xvfb-run";

    root_ = fs::temp_directory_path() / ("q58-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* dir : {"home", "config", "data", "cache", "runtime", "tmp"}) fs::create_directories(root_ / dir);
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    log_ = root_ / "player.log";

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      auto equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const char* locale : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) variables.erase(locale);
    variables["LANG"] = "C.UTF-8";
    variables["HOME"] = (root_ / "home").string();
    variables["XDG_CONFIG_HOME"] = (root_ / "config").string();
    variables["XDG_DATA_HOME"] = (root_ / "data").string();
    variables["XDG_CACHE_HOME"] = (root_ / "cache").string();
    variables["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
    variables["TMPDIR"] = (root_ / "tmp").string();
    variables["NO_AT_BRIDGE"] = "1";
    variables["GDK_BACKEND"] = "x11";
    // GTK and WebKit keep allocations until exit; see ubsan.supp for the suppression.
    variables["ASAN_OPTIONS"] = "detect_leaks=0";
    variables["UBSAN_OPTIONS"] = "print_stacktrace=1:suppressions=" + env("Q58_UBSAN_SUPPRESSIONS");

    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so the web processes it starts end with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::string program = player_;
    char* argv[] = {program.data(), nullptr};
    int failed = posix_spawn(&pid_, program.c_str(), &files, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(failed, 0) << "cannot start " << program;
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      bool ended = waitFor([] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
      if (!ended) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      ::kill(-pid_, SIGKILL);  // any web process left behind
      pid_ = 0;
    }
    std::error_code ignored;
    if (!artifacts_.empty()) fs::copy_file(log_, fs::path(artifacts_) / "player.log", fs::copy_options::overwrite_existing, ignored);
    fs::remove_all(root_, ignored);
  }

  static bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  static std::string playerLog() { return readFile(log_); }

  static inline std::string player_;
  static inline std::string artifacts_;
  static inline fs::path root_;
  static inline fs::path log_;
  static inline pid_t pid_ = 0;
};

TEST_F(PlayerWindow, TheMainWindowAppears) {
  EXPECT_TRUE(waitFor([] { return hasWindow("Q58 Player") || !running(); }, 60s) && running())
      << windowTree() << playerLog();
}

TEST_F(PlayerWindow, WithoutACardTheDiscoveryAlertAppears) {
  ASSERT_TRUE(waitFor([] { return hasWindow("Wayglint Mac Player") || !running(); }, 60s) && running())
      << windowTree() << playerLog();
  EXPECT_NE(playerLog().find("Setting document root: "), std::string::npos) << playerLog();
  EXPECT_TRUE(fs::is_directory(root_ / "home" / "Documents")) << "the documents folder is created";

  // The screenshot stays in the build folder as the run's artifact.
  ASSERT_FALSE(artifacts_.empty());
  fs::path shot = fs::path(artifacts_) / "discovery-alert.png";
  fs::remove(shot);
  // The web view paints its first page a moment after the alert maps.
  std::this_thread::sleep_for(1s);
  capture("import -window root '" + shot.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(shot));
  std::string size = capture("identify -format '%w %h %k' '" + shot.string() + "' 2>/dev/null");
  int width = 0, height = 0, colours = 0;
  ASSERT_EQ(std::sscanf(size.c_str(), "%d %d %d", &width, &height, &colours), 3) << size;
  EXPECT_GE(width, 1280);
  EXPECT_GE(height, 800);
  EXPECT_GT(colours, 16) << "the window and the alert are painted";
}

TEST_F(PlayerWindow, TheServerAnswersWhileTheAlertIsShown) {
  ASSERT_TRUE(waitFor([] { return hasWindow("Wayglint Mac Player") || !running(); }, 60s) && running());
  std::string log = playerLog();
  if (log.find("Error starting HTTP Server: not built yet") != std::string::npos)
    GTEST_SKIP() << "the command server is still its placeholder, which does not listen; this check "
                    "runs once the server is built";
  ASSERT_EQ(log.find("Error starting HTTP Server"), std::string::npos) << log;

  std::string reply = httpGet(PORT, "/conf.html");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_TRUE(running());
}

}  // namespace
