// The command server (q58-test-server, in a process of its own) against a client of many
// sockets on loopback: idle and trickling connections, unfinished huge headers, and a
// server out of descriptors. Throughout, a stand-in for the page polls as the page does
// and every poll must be answered within the time the page allows a poll. Every loop is
// bounded in count and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "E2e.h"
#include "TestKey.h"
#include "server/CommandServer.h"

namespace q58::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A poll the page cannot wait longer for without its display falling behind: the page
// polls every quarter or half second.
constexpr auto POLL_LIMIT = 2s;

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Whether the server has closed the connection (end of stream or reset); reads and drops
// whatever it sent.
bool closedByServer(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

bool sendSome(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
}

// Many connections of one misbehaving client.
class Crowd {
 public:
  ~Crowd() { closeAll(); }
  // Opens up to count connections; refused ones count as opened and closed.
  void open(std::uint16_t port, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int fd = connectTo(port);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  // Connections the server still holds open.
  size_t openCount() {
    size_t count = 0;
    for (int fd : fds_) count += closedByServer(fd) ? 0 : 1;
    return count;
  }
  void sendEach(const std::string& bytes) {
    for (int fd : fds_) sendSome(fd, bytes);
  }
  std::vector<int>& fds() { return fds_; }
  void closeAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// Polls as the page does, on a thread of its own, until stopped: the raw player's
// telemetry and end, one request after the other, each on a fresh connection (the worst
// case for a server short of connections) or all on one kept-alive connection.
class PagePolls {
 public:
  PagePolls(std::uint16_t port, bool keepAlive) : port_(port), keepAlive_(keepAlive) {
    thread_ = std::thread([this] { run(); });
  }
  ~PagePolls() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }
  Clock::duration slowest() const { return Clock::duration(slowest_.load()); }
  std::string report() const {
    std::ostringstream out;
    out << answered_ << " answered, " << failed_ << " failed, slowest "
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest()).count() << " ms";
    return out.str();
  }

 private:
  void run() {
    const char* targets[] = {"/sd_player_GPS.html?set=1", "/video_end.html?filepath=/x.sd&updata=false"};
    int fd = -1;
    for (int round = 0; running_ && round < 1000; ++round) {
      for (const char* target : targets) {
        auto started = Clock::now();
        if (fd < 0) fd = connectTo(port_);
        bool ok = fd >= 0 && exchange(fd, target, started + 2 * POLL_LIMIT);
        auto took = Clock::now() - started;
        if (!ok || !keepAlive_) {
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
        if (ok) ++answered_;
        else ++failed_;
        if (took.count() > slowest_) slowest_ = took.count();
      }
      std::this_thread::sleep_for(100ms);
    }
    if (fd >= 0) ::close(fd);
  }

  // One request and its whole 200 reply before the deadline.
  bool exchange(int fd, const std::string& target, Clock::time_point deadline) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                          q58::testing::keyHeaderLine() + (keepAlive_ ? "" : "Connection: close\r\n") + "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return false;
    std::string reply;
    for (;;) {
      size_t end = reply.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = reply.find("Content-Length: ");
        if (at != std::string::npos) {
          size_t length = std::stoul(reply.substr(at + 16));
          if (reply.size() >= end + 4 + length) return reply.starts_with("HTTP/1.1 200");
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }

  std::uint16_t port_;
  bool keepAlive_;
  std::atomic<bool> running_{true};
  std::atomic<int> answered_{0}, failed_{0};
  std::atomic<Clock::rep> slowest_{0};
  std::thread thread_;
};

// CPU seconds the process has used (user and system), from /proc.
double cpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

class ManyClients : public ::testing::Test {
 protected:
  // Starts the test server; descriptors limits its open files (0: as inherited).
  void start(std::chrono::milliseconds timeout = 30s, int descriptors = 0) {
    folder_ = freshFolder("q58-many-clients");
    fs::create_directories(folder_ / "documents");
    fs::create_directories(folder_ / "tmp");
    SpawnOptions options;
    if (descriptors > 0) options.argv = {"prlimit", "--nofile=" + std::to_string(descriptors), "--"};
    for (std::string arg : {env("Q58_TEST_SERVER"), std::string("--documents"), (folder_ / "documents").string(),
                            std::string("--temporary"), (folder_ / "tmp").string(), std::string("--resources"),
                            env("Q58_RESOURCES"), std::string("--timeout-ms"), std::to_string(timeout.count())})
      options.argv.push_back(arg);
    options.pipeStdin = true;
    options.pipeStdout = true;
    options.outputFile = (folder_ / "server.log").string();
    server_ = std::make_unique<Process>(options);
    std::optional<std::string> line = server_->readLine(60s);
    ASSERT_TRUE(line && line->starts_with("PORT ")) << readFile(folder_ / "server.log");
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    pid_ = serverPid();
  }

  // The server itself, under prlimit's exec or directly.
  pid_t serverPid() {
    auto named = descendantsNamed(server_->pid(), "q58-test-server");
    return named.empty() ? server_->pid() : named.front();
  }

  void TearDown() override {
    if (HasFailure() && !folder_.empty()) std::cerr << "server log:\n" << readFile(folder_ / "server.log") << "\n";
    if (server_) {
      server_->closeStdin();
      if (!server_->wait(20s)) server_->stop();
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path folder_;
  std::unique_ptr<Process> server_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

// 300 connections that send a byte every half second: the server keeps at most its cap of
// them and refuses the rest at once, and a page that opens a connection for every poll is
// still served by taking the place of the longest waiting one.
TEST_F(ManyClients, ConnectionsPastTheCapAreRefusedAndThePageIsStillServed) {
  start();
  size_t baseline = openDescriptors(pid_);
  Crowd crowd;
  crowd.open(port_, 300);
  PagePolls page(port_, false);
  // The connections past the cap wait in the listen backlog until the server has accepted and
  // refused them; on a loaded machine that takes a while, so count from when it is done.
  auto settled = Clock::now() + 20s;
  while (crowd.openCount() > server::CommandServer::MAX_CONNECTIONS && Clock::now() < settled) {
    crowd.sendEach("G");
    std::this_thread::sleep_for(100ms);
  }
  size_t mostOpen = 0, mostDescriptors = 0;
  for (auto end = Clock::now() + 4s; Clock::now() < end;) {
    crowd.sendEach("G");
    std::this_thread::sleep_for(500ms);
    mostOpen = std::max(mostOpen, crowd.openCount());
    mostDescriptors = std::max(mostDescriptors, openDescriptors(pid_));
  }
  page.stop();
  EXPECT_LE(mostOpen, server::CommandServer::MAX_CONNECTIONS);
  // Besides its connections, at most a refused one and the page's on their way out.
  EXPECT_LE(mostDescriptors, baseline + server::CommandServer::MAX_CONNECTIONS + 8) << baseline;
  EXPECT_EQ(page.failed(), 0) << page.report();
  EXPECT_GT(page.answered(), 10) << page.report();
  EXPECT_LT(page.slowest(), POLL_LIMIT) << page.report();
}

// A header whose bytes trickle in has a deadline counted from its start: a byte every 200
// ms does not keep a connection open past the server's one-second limit.
TEST_F(ManyClients, TrickledBytesDoNotExtendAHeadersDeadline) {
  start(1s);
  Crowd crowd;
  crowd.open(port_, 40);
  PagePolls page(port_, true);
  auto started = Clock::now();
  size_t open = crowd.openCount();
  for (int i = 0; i < 25 && open > 0; ++i) {  // at most 5 s
    crowd.sendEach(i == 0 ? "GET / HTTP/1.1\r\n" : "X");
    std::this_thread::sleep_for(200ms);
    open = crowd.openCount();
  }
  auto closedAfter = Clock::now() - started;
  page.stop();
  EXPECT_EQ(open, 0u);
  EXPECT_LT(closedAfter, 3s);
  EXPECT_EQ(page.failed(), 0) << page.report();
  EXPECT_LT(page.slowest(), POLL_LIMIT) << page.report();
}

// Unfinished headers of about 800 KB, sent in small pieces: the queue keeps serving the
// page while it takes them (each piece is scanned once, and past the cap the oldest
// unfinished header gives way).
TEST_F(ManyClients, HugeUnfinishedHeadersDoNotStallTheQueue) {
  start();
  Crowd crowd;
  crowd.open(port_, 60);
  PagePolls page(port_, false);
  const std::string line = "X-Padding: " + std::string(7980, 'a') + "\r\n";
  std::string header = "GET /conf.html HTTP/1.1\r\n";
  while (header.size() + line.size() < 800'000) header += line;
  std::vector<size_t> sent(crowd.fds().size(), 0);
  constexpr size_t PIECE = 1024;
  auto end = Clock::now() + 15s;
  for (bool more = true; more && Clock::now() < end;) {
    more = false;
    for (size_t i = 0; i < crowd.fds().size(); ++i) {
      if (sent[i] >= header.size()) continue;
      more = true;
      ssize_t n = ::send(crowd.fds()[i], header.data() + sent[i], std::min(PIECE, header.size() - sent[i]),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<size_t>(n);
      else if (errno != EAGAIN && errno != EWOULDBLOCK) sent[i] = header.size();  // closed: done with it
    }
    std::this_thread::sleep_for(1ms);
  }
  // The headers stay open: the queue must go on serving.
  EXPECT_TRUE(waitFor([&] { return page.answered() >= 20; }, 10s)) << page.report();
  page.stop();
  EXPECT_EQ(page.failed(), 0) << page.report();
  EXPECT_LT(page.slowest(), POLL_LIMIT) << page.report();
}

// A server out of descriptors waits before it accepts again instead of retrying in a
// loop; the page's kept-alive connection is served meanwhile, and new connections are
// served again once descriptors are free.
TEST_F(ManyClients, AServerOutOfDescriptorsBacksOff) {
  start(30s, 48);
  PagePolls page(port_, true);
  // The page's connection is open before the crowd's.
  ASSERT_TRUE(waitFor([&] { return page.answered() >= 2; }, 10s)) << page.report();
  Crowd crowd;
  crowd.open(port_, 80);
  ASSERT_TRUE(waitFor([&] { return openDescriptors(pid_) >= 46; }, 10s)) << openDescriptors(pid_);
  double before = cpuSeconds(pid_);
  auto started = Clock::now();
  std::this_thread::sleep_for(2s);
  double used = cpuSeconds(pid_) - before;
  double wall = std::chrono::duration<double>(Clock::now() - started).count();
  page.stop();
  // Waiting costs nothing but the page's polls; retrying at once would keep a core busy.
  EXPECT_LT(used, wall / 10) << "the accept loop spins";
  EXPECT_EQ(page.failed(), 0) << page.report();
  EXPECT_LT(page.slowest(), POLL_LIMIT) << page.report();

  crowd.closeAll();
  PagePolls fresh(port_, false);
  EXPECT_TRUE(waitFor([&] { return fresh.answered() >= 4; }, 10s)) << fresh.report();
  fresh.stop();
  EXPECT_EQ(fresh.failed(), 0) << fresh.report();
}

}  // namespace
}  // namespace q58::e2e
