#include "server/CommandServer.h"

#include <filesystem>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/Log.h"
#include "server/Files.h"
#include "server/MyHTTPConnection.h"
#include "server/Requests.h"

namespace q58::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Longest request or header line, and most header lines, a request may have; past
// either the connection is closed without a reply.
constexpr size_t MAX_LINE = 8190;
constexpr size_t MAX_HEADER_LINES = 100;
// Requests carry no meaningful body; one is read and dropped up to this size.
constexpr std::uint64_t MAX_BODY = 1 << 20;

struct Settings {
  std::shared_ptr<const ConnectionServices> services;
  std::string documentRoot;
  std::uint16_t port = 0;
  std::chrono::milliseconds timeout{30000};
};

enum class HeaderScan { NeedMore, Complete, TooLong };

// Looks for the end of the request header at the start of data and checks the line
// limits on the way. headerEnd is set to the byte after the blank line.
HeaderScan scanHeader(std::string_view data, size_t& headerEnd) {
  size_t position = 0;
  size_t lineIndex = 0;  // 0: the request line
  for (;;) {
    size_t newline = data.find('\n', position);
    if (newline == std::string_view::npos) {
      size_t pending = data.size() - position;
      bool carriageReturnLast = pending > 0 && data.back() == '\r';
      return pending > MAX_LINE + (carriageReturnLast ? 1 : 0) ? HeaderScan::TooLong : HeaderScan::NeedMore;
    }
    size_t length = newline - position;
    if (length > 0 && data[newline - 1] == '\r') --length;
    if (length > MAX_LINE) return HeaderScan::TooLong;
    if (length == 0 && lineIndex > 0) {
      headerEnd = newline + 1;
      return HeaderScan::Complete;
    }
    if (lineIndex > MAX_HEADER_LINES) return HeaderScan::TooLong;
    ++lineIndex;
    position = newline + 1;
  }
}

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
        connection_(std::make_shared<MyHTTPConnection>(settings_.services, settings_.documentRoot)) {}

  void start() { readHeader(); }

 private:
  void readHeader() {
    // Blank lines between requests are tolerated.
    while (view(buffer_).starts_with("\r\n")) buffer_.consume(2);
    while (view(buffer_).starts_with("\n")) buffer_.consume(1);

    size_t headerEnd = 0;
    switch (scanHeader(view(buffer_), headerEnd)) {
      case HeaderScan::TooLong: return close();
      case HeaderScan::Complete: return parseHeader(headerEnd);
      case HeaderScan::NeedMore: break;
    }
    stream_.expires_after(settings_.timeout);
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this()](beast::error_code error, size_t bytes) {
                              if (error) return self->close();
                              self->buffer_.commit(bytes);
                              self->readHeader();
                            });
  }

  void parseHeader(size_t headerEnd) {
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

  void handle() {
    const auto& request = parser_->get();
    bool keepAlive = request.keep_alive();
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);

    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      response->result(http::status::method_not_allowed);
      response->set(http::field::content_length, "0");
      response->set(http::field::connection, "close");
      return write(response, false);
    }

    auto header = [&](http::field field) -> std::optional<std::string_view> {
      auto found = request.find(field);
      if (found == request.end()) return std::nullopt;
      return std::string_view(found->value().data(), found->value().size());
    };
    if (!allowedPeer(header(http::field::host), header(http::field::origin), settings_.port)) {
      log::system("Refused a request from outside the page: {}", std::string(request.target()));
      response->result(http::status::forbidden);
      response->set(http::field::content_length, "0");
      response->set(http::field::date, httpDate(std::time(nullptr)));
      response->keep_alive(false);
      return write(response, false);
    }

    std::optional<std::string> body;
    try {
      std::optional<Reply> reply = connection_->httpResponseForMethod(std::string(request.method_string()),
                                                                      std::string(request.target()));
      if (reply) {
        if (auto* data = std::get_if<DataReply>(&*reply)) {
          body = std::move(data->body);
        } else {
          const std::string& path = std::get<DocumentRootReply>(*reply).path;
          std::error_code error;
          if (std::filesystem::is_regular_file(path, error)) body = files::readBytes(path);
        }
      }
    } catch (const std::exception& error) {
      log::system("Request failed: {}", error.what());
      return close();
    }

    std::string date = httpDate(std::time(nullptr));
    if (!body) {
      response->result(http::status::not_found);
      response->set(http::field::content_length, "0");
      response->set(http::field::date, date);
      response->set(http::field::accept_ranges, "bytes");
      response->keep_alive(keepAlive);
      return write(response, keepAlive);
    }

    std::uint64_t length = body->size();
    RangeAnswer range = WholeReply{};
    if (auto found = header(http::field::range)) range = rangeFor(*found, length);
    if (std::holds_alternative<Unsatisfiable>(range)) {
      response->result(http::status::range_not_satisfiable);
      response->set(http::field::content_length, "0");
      response->set(http::field::date, date);
      response->set(http::field::accept_ranges, "bytes");
      response->set(http::field::content_range, "bytes */" + std::to_string(length));
      response->keep_alive(keepAlive);
      return write(response, keepAlive);
    }
    if (auto* part = std::get_if<ByteRange>(&range)) {
      *body = body->substr(part->first, part->last - part->first + 1);
      response->result(http::status::partial_content);
    } else {
      response->result(http::status::ok);
    }
    response->set(http::field::content_length, std::to_string(body->size()));
    response->set(http::field::content_type, "text/xml");
    response->set(http::field::date, date);
    response->set(http::field::accept_ranges, "bytes");
    response->set(http::field::access_control_allow_origin, "*");
    if (auto* part = std::get_if<ByteRange>(&range))
      response->set(http::field::content_range, "bytes " + std::to_string(part->first) + "-" +
                                                    std::to_string(part->last) + "/" + std::to_string(length));
    response->keep_alive(keepAlive);
    // HEAD: the same headers, Content-Length included, and no body.
    if (request.method() != http::verb::head) response->body() = std::move(*body);
    write(response, keepAlive);
  }

  void write(std::shared_ptr<http::response<http::string_body>> response, bool keepAlive) {
    parser_.reset();
    stream_.expires_after(settings_.timeout);
    auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*response);
    http::async_write(stream_, *serializer,
                      [self = shared_from_this(), response, serializer, keepAlive](beast::error_code error, size_t) {
                        if (error || !keepAlive) return self->close();
                        self->readHeader();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Settings settings_;
  std::shared_ptr<MyHTTPConnection> connection_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

struct CommandServer::Impl {
  Settings settings;
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  void accept() {
    acceptor->async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == net::error::operation_aborted || !acceptor->is_open()) return;
      if (!error) std::make_shared<Session>(std::move(socket), settings)->start();
      accept();
    });
  }
};

namespace {

struct ContextAdapters {
  explicit ContextAdapters(const ServerContext& context)
      : player(context.sdPlayer),
        telemetry(context.telemetry),
        services{context.desktop, context.folders, context.lists, player, telemetry} {}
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

std::optional<std::string> CommandServer::start(std::uint16_t port, const std::string& documentRoot) {
  beast::error_code error;
  tcp::acceptor acceptor(impl_->ioc);
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) return error.message();

  impl_->settings.documentRoot = documentRoot;
  impl_->settings.port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  return std::nullopt;
}

std::uint16_t CommandServer::port() const { return impl_->settings.port; }

void CommandServer::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
  // The queue no longer runs: the acceptor can be closed from here.
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
}

}  // namespace q58::server
