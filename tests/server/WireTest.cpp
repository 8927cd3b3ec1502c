// The command server over real loopback connections: the reply forms on the wire, the
// request limits, the peer checks and the connection queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "server/CommandServer.h"
#include "ServerTestSupport.h"
#include "TestKey.h"

using namespace q58;
using namespace q58::server;
using namespace q58::server::testing;

namespace {

// A plain blocking TCP client with a receive timeout, so a broken server fails the test
// instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // One reply: the header up to the blank line, then Content-Length bytes unless the
  // reply answers a HEAD request. Empty when the server closed without replying.
  std::string reply(bool head = false) {
    while (pending_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return std::exchange(pending_, "");
    size_t end = pending_.find("\r\n\r\n") + 4;
    std::string header = pending_.substr(0, end);
    std::smatch match;
    size_t length = 0;
    if (!head && std::regex_search(header, match, std::regex("\r\nContent-Length: (\\d+)\r\n")))
      length = std::stoul(match[1]);
    while (pending_.size() < end + length)
      if (!fill()) break;
    std::string out = pending_.substr(0, std::min(pending_.size(), end + length));
    pending_.erase(0, out.size());
    return out;
  }

  // True when the server has closed the connection (reads end), after any bytes it sent.
  bool closedByServer(std::string* rest = nullptr) {
    while (fill()) {
    }
    if (rest) *rest = pending_;
    return eof_;
  }

 private:
  bool fill() {
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) eof_ = true;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

struct WireFixture : ServerFixture {
  CommandServer server{services};
  std::uint16_t port = 0;

  void SetUp() override {
    server.setTimeout(std::chrono::milliseconds(500));
    server.setKey(std::string(q58::testing::TEST_KEY));
    ASSERT_TRUE(server.start(0, resources.string()).ok());
    port = server.port();
    ASSERT_NE(port, 0);
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  // A request with the page's headers: Host and the run's key.
  std::string request(const std::string& line, const std::string& headers = "") {
    return line + "\r\n" + host() + q58::testing::keyHeaderLine() + headers + "\r\n";
  }

  std::string exchange(const std::string& line, const std::string& headers = "", bool head = false) {
    Client client(port);
    EXPECT_TRUE(client.connected());
    client.send(request(line, headers));
    return client.reply(head);
  }
};

// The Date header in the form "EEE, dd MMM y HH:mm:ss 'GMT'".
const std::string DATE = "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n";

std::string dataReplyPattern(size_t length, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: text/xml\r\n" + DATE + "Accept-Ranges: bytes\r\nAccess-Control-Allow-Origin: \\*\r\n";
}

void expectMatches(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "reply:\n" << text << "\npattern:\n" << pattern;
}

TEST_F(WireFixture, DataReplyCarriesTheFullHeaderSet) {
  put(doc("PlayerConf.js"), "url_quit_app = \"x\";\n");
  expectMatches(exchange("GET /conf.html HTTP/1.1"), dataReplyPattern(20) + "\r\nurl_quit_app = \"x\";\n");
  // An empty body is still a data reply.
  expectMatches(exchange("GET /take2.html HTTP/1.1"), dataReplyPattern(0) + "\r\n");
}

// The backup commands beyond the page's table answer JSON with its own media type, with
// the rest of the header set; refused like every command from outside the page.
TEST_F(WireFixture, BackupProgressIsJson) {
  const std::string json = R"({"flow":0,"state":"idle","name":"","copied":0,"total":0})";
  std::string pattern = dataReplyPattern(json.size());
  pattern.replace(pattern.find("text/xml"), 8, "application/json");
  for (const char* command : {"/backup_progress.html", "/backup_cancel.html"}) {
    SCOPED_TRACE(command);
    expectMatches(exchange(std::string("GET ") + command + " HTTP/1.1"),
                  pattern + "\r\n" + std::regex_replace(json, std::regex("[{}]"), "\\$&"));
    Client outsider(port);
    outsider.send(std::string("GET ") + command + " HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_TRUE(outsider.reply().starts_with("HTTP/1.1 403"));
  }
}

TEST_F(WireFixture, DocumentRootReplyIsTheFileWithTheSameHeaders) {
  put(resources / "page3.html", "<html>page</html>");
  expectMatches(exchange("GET /page3.html?http_port=58189&lang=en HTTP/1.1"),
                dataReplyPattern(17) + "\r\n<html>page</html>");
  // A command answered from the document root.
  put(resources / "clear.html", "ok");
  expectMatches(exchange("GET /clear.html HTTP/1.1"), dataReplyPattern(2) + "\r\nok");
  EXPECT_EQ(slurp(doc("select0925.js")), "haveChoose = false;\n");
}

TEST_F(WireFixture, NotFoundHasNoCrossOriginHeader) {
  put(root / "secret.txt", "secret");
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + DATE + "Accept-Ranges: bytes\r\n\r\n";
  for (const char* target : {"/missing.html", "/../secret.txt", "/%2e%2e/secret.txt", "/"}) {
    SCOPED_TRACE(target);
    expectMatches(exchange(std::string("GET ") + target + " HTTP/1.1"), notFound);
  }
  // A command the page sent with the key is answered so that the page can see the answer.
  expectMatches(exchange("GET /takeGroup.html HTTP/1.1"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + DATE +
                                                               "Accept-Ranges: bytes\r\nAccess-Control-Allow-Origin: \\*\r\n\r\n");
}

TEST_F(WireFixture, OtherMethodsGet405AndTheConnectionCloses) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"POST", "/clear.html"}, {"PUT", "/clear.html"},       {"DELETE", "/clear.html"},
               {"BREW", "/clear.html"}, {"OPTIONS", "/page3.html"}, {"OPTIONS", "/missing.html"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Client client(port);
    client.send(request(std::string(c.method) + " " + c.target + " HTTP/1.1", "Content-Length: 0\r\n"));
    EXPECT_EQ(client.reply(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.closedByServer());
  }
  EXPECT_FALSE(fs::exists(doc("select0925.js")));
}

// Only a client that knows the run's key runs a command: a web page of another site can
// make the browser send requests here, but cannot learn the key.
TEST_F(WireFixture, CommandsWithoutTheRightKeyGet403AndRunNothing) {
  const std::string key(q58::testing::TEST_KEY);
  std::string almost = key;
  almost.back() = almost.back() == '0' ? '1' : '0';
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n" + DATE + "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string keyHeader;
    bool runs;
  } cases[] = {
      {"no key", "", false},
      {"empty key", "X-Q58-Key: \r\n", false},
      {"one character differs", "X-Q58-Key: " + almost + "\r\n", false},
      {"the key cut short", "X-Q58-Key: " + key.substr(0, key.size() - 1) + "\r\n", false},
      {"the key and more", "X-Q58-Key: " + key + "0\r\n", false},
      {"the key in another header", "X-Q58-Token: " + key + "\r\n", false},
      {"the key", "X-Q58-Key: " + key + "\r\n", true},
      {"header name in lower case", "x-q58-key: " + key + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Quitting, reading and writing commands, the last by an escaped name (quit removes
    // the script that the last one writes).
    for (const char* target : {"/quit.html", "/conf.html", "/sd_player_GPS.html", "/clear.html", "/clear%2Ehtml"}) {
      SCOPED_TRACE(target);
      fs::remove(doc("select0925.js"));
      put(doc("PlayerConf.js"), "url_quit_app = \"x\";\n");
      Client client(port);
      client.send(std::string("GET ") + target + " HTTP/1.1\r\n" + host() + c.keyHeader + "\r\n");
      std::string reply = client.reply();
      if (c.runs) {
        EXPECT_FALSE(reply.starts_with("HTTP/1.1 403 ")) << reply;
      } else {
        expectMatches(reply, forbidden);
        EXPECT_TRUE(client.closedByServer());
      }
    }
    EXPECT_EQ(fs::exists(doc("select0925.js")), c.runs);
    if (!c.runs) {  // the refusals come first: nothing has run yet
      EXPECT_FALSE(desktop.terminated());
      EXPECT_TRUE(player.calls().empty());
    }
  }
  EXPECT_TRUE(desktop.terminated());
}

TEST_F(WireFixture, ThePagesOwnFilesNeedNoKey) {
  put(resources / "page3.html", "<html>page</html>");
  Client client(port);
  client.send("GET /page3.html HTTP/1.1\r\n" + host() + "\r\n");
  expectMatches(client.reply(), dataReplyPattern(17) + "\r\n<html>page</html>");
  Client missing(port);
  missing.send("GET /missing.js HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_TRUE(missing.reply().starts_with("HTTP/1.1 404 "));
}

// The page's key header makes the browser ask first; the answer lets GET and HEAD with the
// header follow and runs nothing.
TEST_F(WireFixture, PreflightOfACommandIsAnsweredAndRunsNothing) {
  const std::string preflight = "OPTIONS /clear.html HTTP/1.1\r\n" + host() +
                                "Origin: null\r\nAccess-Control-Request-Method: GET\r\n"
                                "Access-Control-Request-Headers: x-q58-key\r\n";
  Client client(port);
  client.send(preflight + "\r\n");
  expectMatches(client.reply(true), "HTTP/1.1 204 No Content\r\n" + DATE +
                                        "Access-Control-Allow-Origin: \\*\r\nAccess-Control-Allow-Methods: GET, HEAD\r\n"
                                        "Access-Control-Allow-Headers: X-Q58-Key\r\nAccess-Control-Max-Age: 600\r\n\r\n");
  // The connection stays open for the request that follows.
  client.send(request("GET /take2.html HTTP/1.1"));
  expectMatches(client.reply(), dataReplyPattern(0) + "\r\n");
  EXPECT_FALSE(fs::exists(doc("select0925.js")));
  EXPECT_TRUE(player.calls().empty());

  // A preflight from a foreign origin is refused like any of its requests.
  Client foreign(port);
  foreign.send("OPTIONS /quit.html HTTP/1.1\r\n" + host() + "Origin: http://evil.example\r\n\r\n");
  EXPECT_TRUE(foreign.reply().starts_with("HTTP/1.1 403 "));
  EXPECT_FALSE(desktop.terminated());
}

TEST_F(WireFixture, RangeIsAnsweredWith206) {
  put(doc("PlayerConf.js"), "0123456789");
  std::string reply = exchange("GET /conf.html HTTP/1.1", "Range: bytes=2-4\r\n");
  expectMatches(reply, dataReplyPattern(3, "206 Partial Content") + "Content-Range: bytes 2-4/10\r\n\r\n234");
  reply = exchange("GET /conf.html HTTP/1.1", "Range: bytes=-3\r\n");
  expectMatches(reply, dataReplyPattern(3, "206 Partial Content") + "Content-Range: bytes 7-9/10\r\n\r\n789");
  reply = exchange("GET /conf.html HTTP/1.1", "Range: bytes=10-\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 416 ")) << reply;
  EXPECT_NE(reply.find("Content-Range: bytes */10\r\n"), std::string::npos);
}

TEST_F(WireFixture, HeadRunsTheCommandAndSendsNoBody) {
  put(doc("PlayerConf.js"), "0123456789");
  Client client(port);
  client.send(request("HEAD /conf.html HTTP/1.1") + request("GET /take2.html HTTP/1.1"));
  expectMatches(client.reply(true), dataReplyPattern(10) + "\r\n");
  // The next reply follows directly: no body bytes came between.
  expectMatches(client.reply(), dataReplyPattern(0) + "\r\n");

  exchange("HEAD /stop_sd_player.html HTTP/1.1", "", true);
  EXPECT_EQ(slurp(doc("select0925.js")), "\n");
  EXPECT_EQ(player.calls(), std::vector<std::string>{"stop"});
  exchange("HEAD /quit.html HTTP/1.1", "", true);
  EXPECT_TRUE(desktop.terminated());
}

TEST_F(WireFixture, KeptAliveConnectionsServeRequestAfterRequest) {
  Client client(port);
  client.send(request("GET /clear.html HTTP/1.1"));
  EXPECT_TRUE(client.reply().starts_with("HTTP/1.1 404 "));
  client.send(request("GET /take2.html HTTP/1.1"));
  expectMatches(client.reply(), dataReplyPattern(20) + "\r\nhaveChoose = false;\n");
}

TEST_F(WireFixture, OverlongLinesAndTooManyHeaderLinesCloseWithoutReply) {
  auto padded = [](size_t length) {
    std::string line = "GET /clear.html?x=";
    line += std::string(length - line.size() - 9, 'a');
    return line + " HTTP/1.1";
  };
  auto headerLines = [](size_t count) {
    std::string lines;
    for (size_t i = 0; i < count; ++i) lines += "X-Line-" + std::to_string(i) + ": v\r\n";
    return lines;
  };
  struct Case {
    const char* name;
    std::string line, headers;
    bool answered;
  } cases[] = {
      {"request line of 8190 bytes", padded(8190), "", true},
      {"request line of 8191 bytes", padded(8191), "", false},
      {"header line of 8190 bytes", "GET /clear.html HTTP/1.1", "X-Long: " + std::string(8182, 'b') + "\r\n", true},
      {"header line of 8191 bytes", "GET /clear.html HTTP/1.1", "X-Long: " + std::string(8183, 'b') + "\r\n", false},
      {"100 header lines", "GET /clear.html HTTP/1.1", headerLines(98), true},  // with Host and the key: 100
      {"101 header lines", "GET /clear.html HTTP/1.1", headerLines(99), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(doc("select0925.js"));
    Client client(port);
    client.send(request(c.line, c.headers));
    std::string reply = client.reply();
    if (c.answered) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply.substr(0, 100);
      EXPECT_TRUE(fs::exists(doc("select0925.js")));
    } else {
      EXPECT_EQ(reply, "");
      EXPECT_TRUE(client.closedByServer());
      EXPECT_FALSE(fs::exists(doc("select0925.js")));  // no command ran
    }
  }
  // An overlong line is refused before it ends.
  Client client(port);
  client.send("GET /" + std::string(9000, 'c'));
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(WireFixture, ForeignHostsAndOriginsGet403AndRunNothing) {
  std::string p = std::to_string(port);
  struct Case {
    std::string headers;
    bool allowed;
  } cases[] = {
      {"Host: evil.example:" + p + "\r\n", false},
      {"Host: 127.0.0.1:1\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", true},
      {"Host: localhost:" + p + "\r\nOrigin: null\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    fs::remove(doc("select0925.js"));
    Client client(port);
    client.send("GET /clear.html HTTP/1.1\r\n" + c.headers + q58::testing::keyHeaderLine() + "\r\n");
    std::string reply = client.reply();
    if (c.allowed) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply;
      EXPECT_TRUE(fs::exists(doc("select0925.js")));
    } else {
      expectMatches(reply, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n" + DATE + "Connection: close\r\n\r\n");
      EXPECT_FALSE(fs::exists(doc("select0925.js")));
    }
  }
  Client noHost(port);
  noHost.send("GET /quit.html HTTP/1.0\r\n" + q58::testing::keyHeaderLine() + "\r\n");
  EXPECT_TRUE(noHost.reply().starts_with("HTTP/1.1 403 "));
  EXPECT_FALSE(desktop.terminated());
}

TEST_F(WireFixture, AStalledClientHoldsOnlyItsOwnConnection) {
  Client stalled(port);
  stalled.send("GET /conf.html HTTP/1.1\r\nHost: 127.0.0.1:");  // and nothing more
  Client idle(port);                                            // sends nothing at all
  put(doc("PlayerConf.js"), "x");
  for (int i = 0; i < 3; ++i) expectMatches(exchange("GET /conf.html HTTP/1.1"), dataReplyPattern(1) + "\r\nx");
  // The server's timeout (half a second here) ends both in the end.
  EXPECT_TRUE(stalled.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
}

TEST(CommandServer, ListensOnLoopbackOnlyAndReportsATakenPort) {
  platform::FakeDesktop desktop;
  pagescripts::RecordingLists lists;
  RecordingPlayer player;
  RecordingTelemetry telemetry;
  auto services = std::make_shared<ConnectionServices>(
      ConnectionServices{desktop, platform::Folders{}, lists, player, telemetry});
  CommandServer first(services);
  ASSERT_TRUE(first.start(0, "/nonexistent").ok());
  CommandServer second(services);
  EXPECT_FALSE(second.start(first.port(), "/nonexistent").ok());

  // Bound to 127.0.0.1, not to every interface: a second server may take the same port
  // on another loopback address.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(first.port());
  address.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  first.stop();
  first.stop();
}

}  // namespace
