// One HTTP request as its handler sees it: the exchange, the stream a handler may take over,
// and the handler's signature.
#pragma once

#include <functional>
#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "netio/asio.h"

namespace http {

namespace beast = boost::beast;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

// What a connection taken over from the server consists of.
struct Stream {
  beast::tcp_stream stream;
  // Bytes already read from the peer beyond the request head.
  beast::flat_buffer buffer;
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

}  // namespace http
