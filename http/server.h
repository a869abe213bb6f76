// A small HTTP/1.1 server: a route table of exact paths, one coroutine per TCP connection on a
// fixed pool of I/O threads, and handlers that may take a connection over (the WebSocket
// handshake does).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "errors/error.h"
#include "http/limits.h"
#include "netio/asio.h"
#include "netio/io_pool.h"

namespace http {

namespace beast = boost::beast;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

// What a connection taken over from the server consists of.
struct Stream {
  beast::tcp_stream stream;
  // Bytes already read from the peer beyond the request head.
  beast::flat_buffer buffer;
  // The connection's place in the listener's count; whoever holds the connection keeps it.
  ConnectionSlot slot{};
};

// One request as its handler sees it. Lives on the connection's coroutine; a handler must not
// keep a reference to it after it returns.
class Exchange {
 public:
  Exchange(Request& request, Response& response, Stream& stream)
      : request_(request), response_(response), stream_(stream) {}

  const Request& request() const { return request_; }
  // Filled by the handler; the server writes it when the handler returns, unless taken over.
  Response& response() { return response_; }
  // The peer's address; still known after TakeOver.
  netio::asio::ip::tcp::endpoint RemoteEndpoint() const;

  // Takes the connection away from the server: afterwards the server writes nothing and never
  // reads from it again. May be called once.
  Stream TakeOver();
  bool TakenOver() const { return takenOver_; }

 private:
  Request& request_;
  Response& response_;
  Stream& stream_;
  bool takenOver_ = false;
  mutable std::optional<netio::asio::ip::tcp::endpoint> remote_;
};

// Runs on the connection's I/O thread. When it returns without taking the connection over, the
// server writes the response: the handler's fields as set, then Date (unless set) and
// Content-Length from the body; Connection, Content-Length and Transfer-Encoding are the
// server's, but "Connection: close" from the handler ends the connection after the answer. No
// Content-Type is added. An exception thrown by a handler is logged and ends its connection
// without an answer; other connections go on.
using Handler = std::function<netio::asio::awaitable<void>(Exchange&)>;

// Path to handler, matched exactly; the query string is not part of the match. Written during
// start-up, read by every connection afterwards without a lock.
class ServeMux {
 public:
  // Routes `path` to `handler`, replacing any handler routed there before.
  void Handle(std::string path, Handler handler);
  // The handler for the path part of `target`, or null.
  const Handler* Find(std::string_view target) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// The process-wide route table.
ServeMux& DefaultServeMux();

// Fills `response` with the standard 404 answer.
void NotFound(Response& response);

// Largest request head (request line and header fields) read; a larger one is answered 431.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// Largest request body read; a larger one is answered 413.
inline constexpr uint64_t kMaxBodyBytes = uint64_t{4} << 20;

// A bound listening socket. Listen, learn the port, then Serve.
class Listener {
 public:
  virtual ~Listener() = default;
  // The bound port (useful with port 0).
  virtual uint16_t Port() const = 0;
  // Accepts and serves connections on `pool` until accepting fails for good; returns that
  // failure ("http: Server closed" after Close). Failures that pass (out of descriptors or
  // memory, an aborted connection) are logged and retried after a pause that grows from 5 ms to
  // 1 s. Blocks the calling thread; `pool` must be started and `mux` must outlive every
  // connection.
  virtual errors::Error Serve(ServeMux& mux, netio::IoPool& pool) = 0;
  // Stops accepting; Serve returns. Connections already served go on.
  virtual void Close() = 0;
};

// Listens on "HOST:PORT" as given: an IPv6 address must be in brackets; an empty host means every
// address; a host name is resolved and its first address that binds is used. Failures read like
// "listen tcp 127.0.0.1:8080: bind: address already in use". `limits` apply to every
// connection the listener accepts.
errors::Result<std::unique_ptr<Listener>> Listen(const std::string& address,
                                                 const Limits& limits = {});

// Listen, then Serve; returns only with the failure that ended serving.
errors::Error ListenAndServe(const std::string& address, ServeMux& mux, netio::IoPool& pool,
                             const Limits& limits = {});

}  // namespace http
