#pragma once
// A delegate on the fake desktop with temporary folders, and helpers to build card volumes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/WGAppDelegate.h"
#include "platform/DateFormat.h"
#include "platform/Log.h"
#include "platform/fake/FakeDesktop.h"

namespace q58::testing {

namespace fs = std::filesystem;

// A loopback TCP socket bound to a port of the system's choosing. While it listens the
// port is taken; close() frees it for a test that needs a free port.
class LoopbackPort {
 public:
  LoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || ::bind(fd_, generic, size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, generic, &size) != 0)
      ADD_FAILURE() << "cannot bind a loopback port";
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPort() { close(); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  std::uint16_t port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline void writeFile(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seconds since 1970 of a file's modification time, set exactly.
inline void setModified(const fs::path& path, double secondsSince1970) {
  auto since = std::chrono::duration_cast<fs::file_time_type::duration>(
      std::chrono::duration<double>(secondsSince1970));
  auto epoch = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
  fs::last_write_time(path, epoch + since);
}

// The key the delegate's runs are given.
inline const std::string RUN_KEY = "0123456789abcdef0123456789abcdef";

// 2014-05-01 10:00:00 UTC.
constexpr double DAY = 1398938400;

// The fake desktop, with a hook that runs while an alert is shown (a card inserted
// meanwhile, for example).
class ScriptedDesktop : public platform::FakeDesktop {
 public:
  std::function<void()> whileAlertShown;
  int runAlert(const platform::AlertRequest& request) override {
    if (whileAlertShown) whileAlertShown();
    return FakeDesktop::runAlert(request);
  }
};

// The fake desktop, the process-wide objects and a delegate over temporary folders.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::temp_directory_path() /
           (std::string("q58-app-") + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* dir : {"Documents", "tmp", "home", "resources", "volumes"}) fs::create_directories(root / dir);
    folders.documents = (root / "Documents").string();
    folders.temporary = (root / "tmp").string();
    folders.home = (root / "home").string();
    folders.resources = (root / "resources").string();
  }

  void TearDown() override {
    ownedDelegate.reset();
    cardAccess.reset();
    telemetryService.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  app::WGAppDelegate& makeDelegate(std::uint16_t port = 0) {
    if (port == 0) {
      LoopbackPort free;
      port = free.port();
    }
    telemetryService = std::make_unique<telemetry::TelemetryService>((root / "resources" / "ffmpeg").string());
    card::CardAccess::Config cardConfig;
    cardConfig.devicePath = (root / "no-card").string();
    cardConfig.chunkPath = (root / "Documents" / "tmpVideo.sd").string();
    cardAccess = std::make_unique<card::CardAccess>(cardConfig);
    ownedDelegate = std::make_unique<app::WGAppDelegate>(app::WGAppDelegate::Config{
        desktop, folders, port, lists, *telemetryService, *cardAccess, "en_US", "UTC", developerTestFile, RUN_KEY});
    serverPort = port;
    return *ownedDelegate;
  }

  // A mounted volume of the given type, with its folder under volumes/.
  fs::path addVolume(const std::string& name, const std::string& type = "msdos") {
    fs::path path = root / "volumes" / name;
    fs::create_directories(path);
    desktop.volumes.push_back(path.string());
    platform::VolumeInfo info;
    info.removable = true;
    info.writable = true;
    info.unmountable = true;
    info.description = name;
    info.type = type;
    desktop.volumeInfo[path.string()] = info;
    return path;
  }

  // A recording file with the given modification date.
  fs::path addRecording(const fs::path& path, double date, size_t bytes = 1) {
    writeFile(path, std::string(bytes, 'r'));
    setModified(path, date);
    return path;
  }

  std::string label(double date) const { return platform::DateFormatter(platform::DateStyle::Medium,
                                                                          platform::DateStyle::Short, "en_US", "UTC")
                                                   .format(date); }

  std::string conf() const { return readFile(root / "Documents" / "PlayerConf.js"); }
  bool confExists() const { return fs::exists(root / "Documents" / "PlayerConf.js"); }

  fs::path root;
  platform::Folders folders;
  log::Capture logs;
  ScriptedDesktop desktop;
  pagescripts::RecordingLists lists;
  std::optional<std::string> developerTestFile;
  std::unique_ptr<telemetry::TelemetryService> telemetryService;
  std::unique_ptr<card::CardAccess> cardAccess;
  std::unique_ptr<app::WGAppDelegate> ownedDelegate;
  std::uint16_t serverPort = 0;
};

}  // namespace q58::testing
