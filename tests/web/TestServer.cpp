// q58-test-server: the real command server with a scripted desktop, for page tests in a
// real browser. It lists the given recordings in PlayerConf.js, prints "PORT <n>" once it
// listens, answers open dialogs from --open-answer, reads the raw card from --card-device
// (a card image), takes the connections' time limit from --timeout-ms and the run's key
// from --key (the tests' key unless given), and runs until stdin closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "card/CardAccess.h"
#include "pagescripts/Recordings.h"
#include "pagescripts/Scripts.h"
#include "platform/DateFormat.h"
#include "platform/Log.h"
#include "platform/QuitGuard.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/NullPageBridge.h"
#include "player/SDFilePlayer.h"
#include "server/CommandServer.h"
#include "telemetry/Telemetry.h"
#include "TestKey.h"

using namespace q58;

namespace {

// The page tests only need the window to exist; main-thread work runs on the desktop.
class QuietBridge : public platform::NullPageBridge {
 public:
  explicit QuietBridge(platform::FakeDesktop& desktop) : desktop_(desktop) {}
  void performOnMainThread(std::function<void()> work) override { desktop_.post(std::move(work)); }

 private:
  platform::FakeDesktop& desktop_;
};

// Sanitizer builds check a class's type at its first use by writing its memory to a pipe.
// A test that runs the server out of descriptors would see every first check fail there,
// so the server's paths are taken once while descriptors are free: a request answered,
// a connection closed by its peer, an accept error, a log line.
void warmTypeChecks(std::uint16_t port) {
  for (const char* target : {"/sd_player_GPS.html?set=1", "/video_end.html?filepath=/x.sd&updata=false", ""}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An empty target: a peer that leaves without a request.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && *target) {
      std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[4096];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::close(fd);
  }
  boost::system::error_code failed(EMFILE, boost::system::system_category());
  if (failed && failed != boost::asio::error::operation_aborted) log::system("q58-test-server: {}", failed.message());
}

}  // namespace

int main(int argc, char** argv) {
  platform::Folders folders;
  std::vector<std::string> recordings;
  platform::FakeDesktop desktop;
  std::string cardDevice = "/nonexistent/card";
  std::optional<std::chrono::milliseconds> timeout;
  std::string key(testing::TEST_KEY);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--documents") folders.documents = value;
    else if (flag == "--temporary") folders.temporary = value;
    else if (flag == "--resources") folders.resources = value;
    else if (flag == "--card-device") cardDevice = value;
    else if (flag == "--recording") recordings.push_back(value);
    else if (flag == "--key") key = value;
    else if (flag == "--open-answer") desktop.openAnswers.push_back({true, value});
    else if (flag == "--save-answer") desktop.saveAnswers.push_back({{true, value}, {}});
    else if (flag == "--timeout-ms") timeout = std::chrono::milliseconds(std::stol(value));
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  folders.home = folders.documents;

  pagescripts::RecordingLists lists;
  std::vector<pagescripts::RecordingEntry> entries;
  for (const auto& path : recordings) entries.push_back(pagescripts::entryForFile(path));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.date < b.date; });
  platform::DateFormatter format(platform::DateStyle::Medium, platform::DateStyle::Short, "en_US", "UTC");
  pagescripts::labelRecordings(entries, [&](double when) { return format.format(when); },
                               pagescripts::LabelMode::EveryGroup, lists.discovery);

  QuietBridge bridge(desktop);
  card::CardAccess::Config cardConfig;
  cardConfig.devicePath = cardDevice;
  cardConfig.chunkPath = folders.documents + "/tmpVideo.sd";
  card::CardAccess card(cardConfig);
  player::SDFilePlayer sdPlayer({bridge, card, folders.documents + "/PlayerConf.js"});
  telemetry::TelemetryService telemetry(folders.resources + "/ffmpeg");
  server::CommandServer server({desktop, folders, lists, sdPlayer, telemetry, &card});
  if (timeout) server.setTimeout(*timeout);
  server.setKey(key);
  if (const platform::Status started = server.start(0, folders.resources); !started.ok()) {
    std::fprintf(stderr, "cannot start: %s\n", started.message().c_str());
    return 1;
  }
  pagescripts::writeStartupConf(folders.documents + "/PlayerConf.js", server.port(), lists.discovery,
                                std::nullopt);
  warmTypeChecks(server.port());
  std::cout << "PORT " << server.port() << std::endl;

  // The main thread drains posted work (dialogs, alerts) until stdin closes.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    std::string line;
    while (std::getline(std::cin, line)) {}
    done = true;
  });
  while (!done && !desktop.terminated()) {
    desktop.runPosted();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // As the program does: the teardown after quit is bounded.
  platform::armQuitGuard(std::chrono::milliseconds(3000));
  server.stop();
  watcher.detach();
  return 0;
}
