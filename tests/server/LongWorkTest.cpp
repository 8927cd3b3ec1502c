// Commands that read whole files (a route, a raw snapshot) run off the connection queue:
// the page's polls keep being answered while they work, and their own replies come when
// the work ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <regex>

#include <gtest/gtest.h>

#include "SdRecording.h"
#include "server/CommandServer.h"
#include "server/LongWork.h"
#include "ServerTestSupport.h"
#include "TestKey.h"

using namespace q58;
using namespace q58::server;
using namespace q58::server::testing;

namespace {

using Clock = std::chrono::steady_clock;

// One keyed request on a connection of its own; the reply is read with a deadline.
class Request {
 public:
  Request(std::uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                             q58::testing::keyHeaderLine() + "Connection: close\r\n\r\n";
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  ~Request() { ::close(fd_); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Whether the reply has begun to arrive, without waiting.
  bool answered() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The whole reply (the server closes after it); empty when the deadline passes first.
  std::string reply(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    std::string text;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) return {};
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

std::string percentEncoded(const std::string& path) {
  std::string out;
  for (char c : path) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// A raw player standing in a recording, as the page's polls find it.
class StandingPlayer : public RecordingPlayer {
 public:
  std::string path;
  double position = 0;
  std::atomic<bool> throws{false};  // the player's operations fail as code under them may
  player::SDFilePlayer::Timeline timeline() override {
    if (throws) throw std::length_error("vector");
    return {position, 60.0, true};
  }
  std::string startedPath() override { return path; }
};

// A long recording: a short one's pages behind a GiB of empty (sparse) pages, which
// every whole-file reading goes through.
std::string longRecording(const fs::path& folder) {
  static const fixtures::SdRecording made = [] {
    fixtures::SdRecordingOptions o;
    o.mainWidth = 176;
    o.mainHeight = 144;
    o.subWidth = 160;
    o.subHeight = 120;
    o.frameCount = 60;
    o.gop = 15;
    return fixtures::makeSdRecording(o);
  }();
  const std::string shortOne = (folder / "short.sd").string();
  fixtures::writeSdFile(shortOne, made);
  const std::string pages = slurp(shortOne).substr(player::RECORDING_LEAD_IN);
  const std::string path = (folder / "long drive.sd").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  constexpr off_t EMPTY = off_t{1} << 30;
  EXPECT_EQ(::pwrite(fd, pages.data(), pages.size(), player::RECORDING_LEAD_IN + EMPTY),
            static_cast<ssize_t>(pages.size()));
  ::close(fd);
  return path;
}

struct LongWork : ServerFixture {
  StandingPlayer standing;
  std::unique_ptr<CommandServer> server;
  std::uint16_t port = 0;

  void SetUp() override {
    services = std::make_shared<ConnectionServices>(ConnectionServices{
        desktop, services->folders, lists, standing, telemetry, services->formatDate, services->now});
    server = std::make_unique<CommandServer>(services);
    server->setKey(std::string(q58::testing::TEST_KEY));
    ASSERT_TRUE(server->start(0, resources.string()).ok());
    port = server->port();
  }
};

TEST_F(LongWork, PollsKeepAnsweringWhileARouteAndASnapshotOfALongRecordingAreMade) {
  standing.path = longRecording(root);
  standing.position = 1.0;
  Request route(port, "/route.html?path=" + percentEncoded(standing.path));
  Request snapshot(port, "/snapshot_sd.html");

  // Each poll within a generous deadline, however long the others take; and polls are
  // answered while that work is still unanswered (a queue blocked by it would answer
  // them only after it).
  int answeredMeanwhile = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!(route.answered() && snapshot.answered()) && Clock::now() < deadline) {
    for (const char* poll : {"/position_sd_player.html", "/sd_player_GPS.html"}) {
      Request request(port, poll);
      const std::string reply = request.reply(std::chrono::seconds(2));
      ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << poll << " unanswered in time: " << reply;
      if (!route.answered() || !snapshot.answered()) ++answeredMeanwhile;
    }
  }
  EXPECT_GT(answeredMeanwhile, 0);

  const std::string geoJson = route.reply(std::chrono::seconds(120));
  EXPECT_TRUE(geoJson.starts_with("HTTP/1.1 200 OK")) << geoJson;
  EXPECT_NE(geoJson.find("Content-Type: application/geo+json"), std::string::npos);
  EXPECT_NE(geoJson.find(R"("type":"LineString")"), std::string::npos);
  const std::string taken = snapshot.reply(std::chrono::seconds(120));
  EXPECT_TRUE(taken.ends_with(R"({"ok":true})")) << taken;
  EXPECT_EQ(desktop.runPosted(), 1u);  // the save dialog
}

// A command whose code throws is answered as failed; the server goes on.
TEST_F(LongWork, ACommandThatThrowsIsAnsweredAsFailedAndTheServerGoesOn) {
  standing.throws = true;
  EXPECT_TRUE(Request(port, "/position_sd_player.html").reply(std::chrono::seconds(10)).starts_with("HTTP/1.1 500"));
  standing.throws = false;
  EXPECT_TRUE(Request(port, "/position_sd_player.html").reply(std::chrono::seconds(10)).starts_with("HTTP/1.1 200"));
}

// A job that throws ends alone: the threads take the next ones.
TEST(LongWorkThreads, AJobThatThrowsLeavesTheThreadsServing) {
  server::LongWork work;
  std::mutex mutex;
  std::condition_variable done;
  int ran = 0;
  for (int i = 0; i < 2 * server::LongWork::THREADS; ++i) {
    work.run([](const std::function<bool()>&) { throw std::runtime_error("damaged input"); });
  }
  for (int i = 0; i < server::LongWork::THREADS; ++i) {
    work.run([&](const std::function<bool()>&) {
      std::lock_guard lock(mutex);
      ++ran;
      done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return ran == server::LongWork::THREADS; }));
}

// The server's end ends long work at its next look, and its connection without a reply.
TEST_F(LongWork, TheServersEndEndsARouteUnderWay) {
  Request route(port, "/route.html?path=" + percentEncoded(longRecording(root)));
  ASSERT_TRUE(Request(port, "/position_sd_player.html").reply(std::chrono::seconds(10)).starts_with("HTTP/1.1 200"));
  server.reset();
  EXPECT_EQ(route.reply(std::chrono::seconds(60)), "");
}

}  // namespace
