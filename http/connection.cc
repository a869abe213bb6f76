#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "http/endpoint.h"
#include "http/response_head.h"
#include "logging/log.h"
#include "netio/backstop.h"

namespace http {
namespace {

namespace asio = netio::asio;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kKeepAliveSeconds = 180;
// Buffers larger than this are released while the connection waits for its next request.
constexpr size_t kIdleBufferBytes = 16 * 1024;
// How long a closing connection keeps reading (and discarding) what the peer still sends, so that
// the peer reads the last answer before it sees a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// The status (with reason) this server answers a request with that could not be read, or empty
// when the connection just ends without an answer.
std::string_view RejectionStatus(const error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return "431 Request Header Fields Too Large";
  }
  if (ec == bhttp::error::body_limit) return "413 Request Entity Too Large";
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return "400 Bad Request";
  }
  return {};
}

bool Expects100Continue(const Request& request) {
  auto expect = request.find(bhttp::field::expect);
  return request.version() >= 11 && expect != request.end() &&
         beast::iequals(expect->value(), "100-continue");
}

bool AsksToClose(const Response& response) {
  auto connection = response.find(bhttp::field::connection);
  return connection != response.end() && bhttp::token_list(connection->value()).exists("close");
}

Persistence PersistenceFor(const Request& request, const Response& response) {
  bool keepAlive = request.keep_alive() && !AsksToClose(response);
  if (request.version() >= 11) return keepAlive ? Persistence::kKeepAlive : Persistence::kClose;
  return keepAlive ? Persistence::kKeepAlive10 : Persistence::kClose10;
}

// Half-closes, then discards what the peer still sends until it closes or kLingerTime passes.
asio::awaitable<void> CloseAfterAnswer(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  // What is read is thrown away, so every closing connection of the thread reads into one place.
  thread_local std::array<char, 4096> discarded;
  while (!ec) co_await stream.async_read_some(asio::buffer(discarded), netio::Redirect(ec));
  stream.close();
}

asio::awaitable<void> Reject(beast::tcp_stream& stream, std::string_view status) {
  std::string answer;
  answer.append("HTTP/1.1 ").append(status);
  answer.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  answer.append(status);
  error_code ec;
  co_await asio::async_write(stream.socket(), asio::buffer(answer), netio::Redirect(ec));
  if (!ec) co_await CloseAfterAnswer(stream);
}

// Beast's request parser, except that a field or target too large for Beast's field store (64 KiB
// each) fails the read as a head over the limit instead of throwing out of the read.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
    body_limit(kMaxBodyBytes);
  }
  Request& get() { return message_; }
  Request release() { return std::move(message_); }

 private:
  // Runs a step that stores into the message, turning Beast's size exceptions into errors.
  template <class Step>
  static void guarded(error_code& ec, Step step) {
    try {
      step();
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
    } catch (const std::exception&) {
      ec = make_error_code(boost::system::errc::not_enough_memory);
    }
  }

  void on_request_impl(bhttp::verb method, std::string_view methodText, std::string_view target,
                       int version, error_code& ec) override {
    guarded(ec, [&] {
      message_.target(target);
      if (method != bhttp::verb::unknown) {
        message_.method(method);
      } else {
        message_.method_string(methodText);
      }
      message_.version(version);
    });
  }
  void on_response_impl(int, std::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, std::string_view nameText, std::string_view value,
                     error_code& ec) override {
    guarded(ec, [&] { message_.insert(name, nameText, value); });
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<uint64_t>& contentLength, error_code& ec) override {
    body_.emplace(message_.base(), message_.body());
    body_->init(contentLength, ec);
  }
  size_t on_body_impl(std::string_view body, error_code& ec) override {
    return body_->put(asio::buffer(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(uint64_t, std::string_view, error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(uint64_t, std::string_view body, error_code& ec) override {
    return body_->put(asio::buffer(body.data(), body.size()), ec);
  }
  void on_finish_impl(error_code& ec) override {
    if (body_) {
      body_->finish(ec);
    } else {
      ec = {};
    }
  }

  Request message_;
  std::optional<bhttp::string_body::reader> body_;
};

// Reads the next request into `parser` from `from`; answers "100 Continue" when the peer waits
// for it. With `refuseBodies`, returns once the head is read, leaving a body unread.
template <class ReadStream>
asio::awaitable<error_code> ReadRequestFrom(ReadStream& from, beast::flat_buffer& buffer,
                                            RequestParser& parser, bool refuseBodies) {
  error_code ec;
  co_await bhttp::async_read_header(from, buffer, parser, netio::Redirect(ec));
  if (ec || parser.is_done() || refuseBodies) co_return ec;
  if (Expects100Continue(parser.get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(from, asio::buffer(kContinue), netio::Redirect(ec));
    if (ec) co_return ec;
  }
  co_await bhttp::async_read(from, buffer, parser, netio::Redirect(ec));
  co_return ec;
}

// Reads the next request, the whole of it within the header timeout when there is one: read
// through the stream, its timer closes the connection when the time is up.
asio::awaitable<error_code> ReadRequest(Stream& conn, RequestParser& parser, const Limits& limits) {
  if (limits.HeaderTimeout.count() == 0) {
    co_return co_await ReadRequestFrom(conn.stream.socket(), conn.buffer, parser,
                                       limits.RefuseBodies);
  }
  conn.stream.expires_after(limits.HeaderTimeout);
  error_code ec = co_await ReadRequestFrom(conn.stream, conn.buffer, parser, limits.RefuseBodies);
  conn.stream.expires_never();
  co_return ec;
}

// The answer to a request that announced a body where no route takes one. It carries its length,
// so a peer that is still sending, and may see a reset, can tell that the answer is whole.
asio::awaitable<void> RefuseBody(beast::tcp_stream& stream) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 28\r\nConnection: close\r\n\r\n"
      "413 Request Entity Too Large";
  error_code ec;
  co_await asio::async_write(stream.socket(), asio::buffer(kAnswer), netio::Redirect(ec));
  if (!ec) co_await CloseAfterAnswer(stream);
}

void LogHandlerFailure(Exchange& exchange, std::string_view what) {
  logging::Printf("http: failure serving %s: %.*s",
                  DescribeEndpoint(exchange.RemoteEndpoint()).c_str(),
                  static_cast<int>(what.size()), what.data());
}

}  // namespace

void ConfigureAccepted(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  int period = kKeepAliveSeconds;
  // Failures leave the connection usable without the option, as other servers do.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof(period));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof(period));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

asio::awaitable<void> ServeConnection(tcp::socket socket, const ServeMux& mux, ConnectionSlot slot,
                                      Limits limits) {
  Stream conn{beast::tcp_stream(std::move(socket)), {}, std::move(slot)};
  std::string head;
  for (;;) {
    RequestParser parser;
    if (error_code ec = co_await ReadRequest(conn, parser, limits)) {
      std::string_view status = RejectionStatus(ec);
      if (!status.empty()) co_await Reject(conn.stream, status);
      co_return;
    }
    if (!parser.is_done()) {
      // While it lingers to be read, the refused connection no longer counts against the
      // limit, like one refused for the limit: a peer that keeps sending holds no place.
      conn.slot.Release();
      co_await RefuseBody(conn.stream);
      co_return;
    }

    Request request = parser.release();
    Response response;
    response.version(request.version());
    Exchange exchange(request, response, conn);
    if (const Handler* handler = mux.Find(request.target())) {
      std::exception_ptr failure;
      try {
        co_await (*handler)(exchange);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        LogHandlerFailure(exchange, netio::FailureText(failure));
        co_return;
      }
      if (exchange.TakenOver()) co_return;
    } else {
      NotFound(response);
    }

    Persistence persistence = PersistenceFor(request, response);
    head.clear();
    AppendHead(response, request.version(), request.method(), persistence, head);
    std::array<asio::const_buffer, 2> answer{asio::buffer(head), asio::const_buffer()};
    if (!BodyOmitted(response.result_int(), request.method())) {
      answer[1] = asio::buffer(response.body());
    }
    error_code ec;
    co_await asio::async_write(conn.stream.socket(), answer, netio::Redirect(ec));
    if (ec) co_return;
    if (persistence == Persistence::kClose || persistence == Persistence::kClose10) {
      co_await CloseAfterAnswer(conn.stream);
      co_return;
    }
    if (conn.buffer.size() == 0 && conn.buffer.capacity() > kIdleBufferBytes) {
      conn.buffer.shrink_to_fit();
    }
    if (head.capacity() > kIdleBufferBytes) head = std::string();
  }
}

asio::awaitable<void> RefuseConnection(tcp::socket socket) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
      "too many connections";
  beast::tcp_stream stream(std::move(socket));
  error_code ec;
  co_await asio::async_write(stream.socket(), asio::buffer(kAnswer), netio::Redirect(ec));
  if (!ec) co_await CloseAfterAnswer(stream);
}

void ConnectionBackstop(std::exception_ptr failure) {
  netio::LogFailure("http: connection ended by failure: ", failure);
}

}  // namespace http
