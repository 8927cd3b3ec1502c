#include "server/CommandServer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/Log.h"
#include "platform/Settings.h"
#include "server/Files.h"
#include "server/LongWork.h"
#include "server/MyHTTPConnection.h"
#include "server/Requests.h"

namespace q58::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Requests carry no meaningful body; one is read and dropped up to this size.
constexpr std::uint64_t MAX_BODY = 1 << 20;
// How long accepting pauses after it failed for lack of descriptors or memory.
constexpr std::chrono::milliseconds ACCEPT_BACK_OFF{100};
// At the connection cap, a kept-alive connection that has waited this long for its next
// request gives way to a new one. A page sends its next poll sooner.
constexpr std::chrono::seconds EVICT_AFTER{1};

using Clock = std::chrono::steady_clock;

class Session;

// The open connections, so that a new one can be weighed against them.
// Thread: the connection queue.
struct Sessions {
  std::list<Session*> open;
};

struct Settings {
  std::shared_ptr<const ConnectionServices> services;
  std::string documentRoot;
  std::uint16_t port = 0;
  std::chrono::milliseconds timeout{30000};
  size_t maxConnections = CommandServer::MAX_CONNECTIONS;
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  std::string key;  // the run's key; empty: no command runs
  std::shared_ptr<LongWork> longWork = std::make_shared<LongWork>();
};

std::string_view view(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// One TCP connection: reads its requests one after another, hands each to its
// MyHTTPConnection on the connection queue and writes the reply.
// Thread: the connection queue.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Settings settings)
      : stream_(std::move(socket)),
        settings_(std::move(settings)),
        connection_(std::make_shared<MyHTTPConnection>(settings_.services, settings_.documentRoot)) {
    settings_.sessions->open.push_back(this);
    listed_ = std::prev(settings_.sessions->open.end());
  }
  ~Session() { unlist(); }

  void start() { readHeader(); }

  // Since when the connection has waited for a request's header; none while a request is
  // being read past its header, handled or answered.
  std::optional<Clock::time_point> waitingSince() const { return waitingSince_; }
  // Requests answered on this connection so far.
  size_t answered() const { return answered_; }

  void close() {
    unlist();
    waitingSince_.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void unlist() {
    if (!listed_) return;
    settings_.sessions->open.erase(*listed_);
    listed_.reset();
  }

  void readHeader() {
    if (!waitingSince_) {
      // A new request: its header has until this deadline, however its bytes trickle in.
      waitingSince_ = Clock::now();
      headerDeadline_ = *waitingSince_ + settings_.timeout;
      scanner_.reset();
    }
    if (scanner_.onRequestLine()) {
      // Blank lines between requests are tolerated.
      size_t before = buffer_.size();
      while (view(buffer_).starts_with("\r\n")) buffer_.consume(2);
      while (view(buffer_).starts_with("\n")) buffer_.consume(1);
      if (buffer_.size() != before) scanner_.reset();
    }

    switch (scanner_.scan(view(buffer_))) {
      case HeaderScan::TooLong: return close();
      case HeaderScan::Complete: return parseHeader(scanner_.headerEnd());
      case HeaderScan::NeedMore: break;
    }
    stream_.expires_at(headerDeadline_);
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this()](beast::error_code error, size_t bytes) {
                              if (error) return self->close();
                              self->buffer_.commit(bytes);
                              self->readHeader();
                            });
  }

  void parseHeader(size_t headerEnd) {
    waitingSince_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(headerEnd + 1));
    parser_->body_limit(MAX_BODY);
    beast::error_code error;
    size_t used = parser_->put(net::buffer(buffer_.data().data(), headerEnd), error);
    if (error || !parser_->is_header_done()) return close();
    buffer_.consume(used);
    if (parser_->is_done()) return handle();
    stream_.expires_after(settings_.timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code readError, size_t) {
      if (readError) return self->close();
      self->handle();
    });
  }

  using Response = std::shared_ptr<http::response<http::string_body>>;
  using Request = http::request<http::string_body>;

  // What the handler gave for a request: the bytes to send and their type, or nothing (404).
  struct Body {
    std::optional<std::string> bytes;
    std::string contentType = "text/xml";
    int status = 200;
  };

  void handle() {
    const Request& request = parser_->get();
    const bool keepAlive = request.keep_alive();
    const std::string target(request.target());
    const bool command = MyHTTPConnection::namesCommand(settings_.documentRoot, target);
    if (Response refused = checkRequest(request, target, command)) return write(refused, refused->keep_alive());
    std::optional<Reply> reply;
    try {
      reply = connection_->httpResponseForMethod(std::string(request.method_string()), target);
    } catch (const std::exception& error) {
      log::system("Request failed: {}: {}", target, error.what());
      return write(buildReply(request, command, failed()), keepAlive);
    } catch (...) {
      log::system("Request failed: {}", target);
      return write(buildReply(request, command, failed()), keepAlive);
    }
    if (auto* later = reply ? std::get_if<LaterReply>(&*reply) : nullptr) return answerLater(std::move(*later), command);
    std::optional<Body> body = bodyOf(std::move(reply));
    if (!body) return close();
    write(buildReply(request, command, std::move(*body)), keepAlive);
  }

  // The work runs on a worker; the reply is written on the queue when it ends. The session
  // reads nothing meanwhile, and its last reference comes back to the queue with the reply.
  void answerLater(LaterReply later, bool command) {
    std::string target(parser_->get().target());
    settings_.longWork->run([self = shared_from_this(), work = std::move(later.work), command, target = std::move(target)](
                                const std::function<bool()>& keepGoing) mutable {
      std::optional<Body> body;
      try {
        std::optional<ReadyReply> ready = work(keepGoing);
        body = bodyOf(ready ? std::visit([](auto&& r) -> std::optional<Reply> { return std::move(r); }, std::move(*ready))
                            : std::nullopt);
      } catch (const std::exception& error) {
        log::system("Request failed: {}: {}", target, error.what());
        body = failed();
      } catch (...) {
        log::system("Request failed: {}", target);
        body = failed();
      }
      auto executor = self->stream_.get_executor();
      net::post(executor, [self = std::move(self), body = std::move(body), command]() mutable {
        if (!body) return self->close();
        const Request& request = self->parser_->get();
        self->write(buildReply(request, command, std::move(*body)), request.keep_alive());
      });
    });
  }

  // The answer to a command whose work threw: 500, nothing else.
  static Body failed() {
    Body body;
    body.bytes = std::string();
    body.contentType = "text/plain";
    body.status = 500;
    return body;
  }

  // A reply without a body: the status, "Content-Length: 0" and, unless dateless, the Date.
  // The caller adds what else the status needs and whether the connection stays open.
  static Response emptyReply(http::status status, bool dated = true) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->result(status);
    response->set(http::field::content_length, "0");
    if (dated) response->set(http::field::date, httpDate(std::time(nullptr)));
    return response;
  }

  // The answer to a request that runs nothing: another method (405), a request from
  // outside the page or a command without the run's key (403), or a browser's preflight
  // for a command (204). None: the request goes on to the handler.
  Response checkRequest(const Request& request, const std::string& target, bool command) const {
    // The page's requests carry the key header, so the browser asks first with OPTIONS.
    const bool preflight = command && request.method() == http::verb::options;
    if (!preflight && request.method() != http::verb::get && request.method() != http::verb::head) {
      Response response = emptyReply(http::status::method_not_allowed, /*dated=*/false);
      response->keep_alive(false);
      return response;
    }
    auto header = [&](std::string_view name) -> std::optional<std::string_view> {
      auto found = request.find(beast::string_view(name.data(), name.size()));
      if (found == request.end()) return std::nullopt;
      return std::string_view(found->value().data(), found->value().size());
    };
    if (!allowedPeer(header("Host"), header("Origin"), settings_.port)) {
      log::system("Refused a request from outside the page: {}", target);
      return forbidden();
    }
    if (preflight) return preflightReply(request.keep_alive());
    // Only a client that knows the run's key (the page, the user's own scripts) may run a
    // command; the page's own files stay public.
    if (command && !keyMatches(header(KEY_HEADER), settings_.key)) {
      log::system("Refused a command without the run's key: {}", target);
      return forbidden();
    }
    return nullptr;
  }

  // The handler's reply as the bytes to send, a document-root file read whole. None when
  // the reply cannot be made: the connection then closes without an answer.
  static std::optional<Body> bodyOf(std::optional<Reply> reply) {
    Body body;
    try {
      if (!reply) return body;
      if (auto* data = std::get_if<DataReply>(&*reply)) {
        body.bytes = std::move(data->body);
        body.contentType = std::move(data->contentType);
        body.status = data->status;
      } else if (auto* file = std::get_if<DocumentRootReply>(&*reply)) {
        std::error_code error;
        if (std::filesystem::is_regular_file(file->path, error)) body.bytes = files::readBytes(file->path);
      } else {
        return std::nullopt;  // a later reply is answered by answerLater
      }
    } catch (const std::exception& error) {
      log::system("Request failed: {}", error.what());
      return std::nullopt;
    }
    return body;
  }

  // 200 with the body, 206 with the part a Range header asks for, 416 for a range outside
  // it, or 404 without a body. HEAD gets the same headers, Content-Length included, and no
  // body.
  static Response buildReply(const Request& request, bool command, Body body) {
    const bool keepAlive = request.keep_alive();
    if (!body.bytes) {
      Response response = emptyReply(http::status::not_found);
      response->set(http::field::accept_ranges, "bytes");
      // A command answered from the document root usually finds no file; the page still
      // needs to see that the command was answered.
      if (command) response->set(http::field::access_control_allow_origin, "*");
      response->keep_alive(keepAlive);
      return response;
    }
    std::string& bytes = *body.bytes;
    const std::uint64_t length = bytes.size();
    RangeAnswer range = WholeReply{};
    // Parts only of a final answer.
    if (auto found = request.find(http::field::range); found != request.end() && body.status == 200)
      range = rangeFor(std::string_view(found->value().data(), found->value().size()), length);
    if (std::holds_alternative<Unsatisfiable>(range)) {
      Response response = emptyReply(http::status::range_not_satisfiable);
      response->set(http::field::accept_ranges, "bytes");
      response->set(http::field::content_range, "bytes */" + std::to_string(length));
      response->keep_alive(keepAlive);
      return response;
    }
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    const auto* part = std::get_if<ByteRange>(&range);
    if (part) {
      bytes = bytes.substr(part->first, part->last - part->first + 1);
      response->result(http::status::partial_content);
    } else {
      response->result(static_cast<http::status>(body.status));
    }
    response->set(http::field::content_length, std::to_string(bytes.size()));
    response->set(http::field::content_type, body.contentType);
    response->set(http::field::date, httpDate(std::time(nullptr)));
    response->set(http::field::accept_ranges, "bytes");
    response->set(http::field::access_control_allow_origin, "*");
    if (part)
      response->set(http::field::content_range, "bytes " + std::to_string(part->first) + "-" +
                                                    std::to_string(part->last) + "/" + std::to_string(length));
    response->keep_alive(keepAlive);
    if (request.method() != http::verb::head) response->body() = std::move(bytes);
    return response;
  }

  // 403: nothing ran, and the connection closes.
  static Response forbidden() {
    Response response = emptyReply(http::status::forbidden);
    response->keep_alive(false);
    return response;
  }

  // The answer to a browser's preflight for a command: GET and HEAD with the key header
  // may follow. Nothing runs.
  static Response preflightReply(bool keepAlive) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->result(http::status::no_content);
    response->set(http::field::date, httpDate(std::time(nullptr)));
    response->set(http::field::access_control_allow_origin, "*");
    response->set(http::field::access_control_allow_methods, "GET, HEAD");
    response->set(http::field::access_control_allow_headers, std::string(KEY_HEADER));
    response->set(http::field::access_control_max_age, "600");
    response->keep_alive(keepAlive);
    return response;
  }

  void write(Response response, bool keepAlive) {
    parser_.reset();
    stream_.expires_after(settings_.timeout);
    auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*response);
    http::async_write(stream_, *serializer,
                      [self = shared_from_this(), response, serializer, keepAlive](beast::error_code error, size_t) {
                        ++self->answered_;
                        if (error || !keepAlive) return self->close();
                        self->readHeader();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Settings settings_;
  std::shared_ptr<MyHTTPConnection> connection_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HeaderScanner scanner_;
  size_t answered_ = 0;
  std::optional<Clock::time_point> waitingSince_;
  Clock::time_point headerDeadline_;
  std::optional<std::list<Session*>::iterator> listed_;  // in settings_.sessions while open
};

}  // namespace

struct CommandServer::Impl {
  Settings settings;
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  std::optional<net::steady_timer> backOff;

  void accept() {
    acceptor->async_accept([this](beast::error_code error, tcp::socket socket) {
      // The error's number alone: out of descriptors, nothing else may be needed.
      if (error.value() == ECANCELED || !acceptor->is_open()) return;
      if (error.value() != 0) return acceptLater(error.value());
      if (makeRoom()) {
        std::make_shared<Session>(std::move(socket), settings)->start();
      } else {
        beast::error_code ignored;
        socket.close(ignored);
      }
      accept();
    });
  }

  // Out of descriptors (or of kernel memory), accepting again at once would fail again at
  // once: wait a little, while open connections finish and free theirs.
  void acceptLater(int error) {
    if (!loggedBackOff) log::system("Cannot accept a connection, waiting: {}", std::strerror(error));
    loggedBackOff = true;
    backOff->expires_after(ACCEPT_BACK_OFF);
    backOff->async_wait([this](beast::error_code waitError) {
      if (waitError == net::error::operation_aborted || !acceptor->is_open()) return;
      accept();
    });
  }

  // Whether a new connection may open: below the cap, or when a connection that only
  // waits gives way to it. That is the one that has waited longest for its first request
  // header, or else the one that has waited longest, and at least EVICT_AFTER, for a later
  // request. A connection whose request is being read, handled or answered never gives
  // way; when none can, the new one is refused at once.
  bool makeRoom() {
    loggedBackOff = false;
    std::list<Session*>& open = settings.sessions->open;
    if (open.size() < settings.maxConnections) return true;
    Session* neverAsked = nullptr;
    Session* idle = nullptr;
    for (Session* session : open) {
      auto since = session->waitingSince();
      if (!since) continue;
      Session*& oldest = session->answered() == 0 ? neverAsked : idle;
      if (!oldest || *since < *oldest->waitingSince()) oldest = session;
    }
    Session* leaving = neverAsked;
    if (!leaving && idle && Clock::now() - *idle->waitingSince() >= EVICT_AFTER) leaving = idle;
    if (!leaving) return false;
    leaving->close();
    return true;
  }

  bool loggedBackOff = false;
};

namespace {

struct ContextAdapters {
  explicit ContextAdapters(const ServerContext& context)
      : player(context.sdPlayer),
        telemetry(context.telemetry),
        services{context.desktop, context.folders, context.lists, player, telemetry} {
    services.exports = std::make_shared<ExportService>(
        context.desktop, files::join(context.folders.temporary, files::FIXED_EXPORT_PLIST));
    services.settings = std::make_shared<platform::SettingsStore>(platform::defaultSettingsPath());
    services.card = context.card;
    services.trips = std::make_shared<trip::Trips>(
        trip::Trips::Config{context.lists, {}, context.card, files::join(context.folders.documents, "tmpVideoRoute.sd")});
    // A trip's members are read once, by the trips, for their routes and their events; the
    // thresholds are the settings in force at each ask.
    services.events = std::make_shared<EventsService>(
        [settings = services.settings] { return events::thresholdsFrom(settings->current()); },
        [trips = services.trips](const std::string& path) -> std::optional<EventsService::Found> {
          std::optional<trip::Trips::TripSignals> found = trips->signalsOf(path);
          if (!found) return std::nullopt;
          return EventsService::Found{std::move(found->signals), found->complete};
        });
  }
  SDFilePlayerOperations player;
  TelemetryServiceOperations telemetry;
  ConnectionServices services;
};

}  // namespace

CommandServer::CommandServer(ServerContext context) : impl_(std::make_unique<Impl>()) {
  auto adapters = std::make_shared<ContextAdapters>(context);
  // The services keep the adapters alive as long as any connection holds them.
  impl_->settings.services = std::shared_ptr<const ConnectionServices>(adapters, &adapters->services);
}

CommandServer::CommandServer(std::shared_ptr<const ConnectionServices> services) : impl_(std::make_unique<Impl>()) {
  impl_->settings.services = std::move(services);
}

CommandServer::~CommandServer() { stop(); }

void CommandServer::setTimeout(std::chrono::milliseconds timeout) { impl_->settings.timeout = timeout; }

void CommandServer::setKey(std::string key) { impl_->settings.key = std::move(key); }

platform::Status CommandServer::start(std::uint16_t port, const std::string& documentRoot) {
  beast::error_code error;
  tcp::acceptor acceptor(impl_->ioc);
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) return platform::Status::failure(error.message(), error.value());

  impl_->settings.documentRoot = documentRoot;
  impl_->settings.port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->backOff.emplace(impl_->ioc);
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  return {};
}

std::uint16_t CommandServer::port() const { return impl_->settings.port; }

void CommandServer::stop() {
  // A backup still copying ends first, removing its partial copy.
  if (impl_->settings.services) impl_->settings.services->backup->stop();
  // Long work ends at its next look; its replies are dropped with the queue.
  impl_->settings.longWork->stopAsking();
  if (!impl_->thread.joinable()) return impl_->settings.longWork->join();
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
  impl_->settings.longWork->join();
  // The queue no longer runs: the acceptor can be closed from here.
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
  impl_->backOff.reset();
}

}  // namespace q58::server
