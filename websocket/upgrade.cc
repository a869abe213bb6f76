// The server's side of the opening handshake's last step: the 101 answer, then the connection.
#include "websocket/upgrade.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "metrics/gateway.h"
#include "websocket/websocket_connection.h"

namespace websocket {

namespace asio = netio::asio;
using boost::system::error_code;

// Hashes the key's text as it was sent, without decoding it, followed by the GUID. The 20-byte
// SHA-1 digest becomes 28 base64 characters.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  boost::beast::detail::sha1_context ctx;
  boost::beast::detail::init(ctx);
  boost::beast::detail::update(ctx, key.data(), key.size());
  boost::beast::detail::update(ctx, kGUID.data(), kGUID.size());
  char digest[boost::beast::detail::sha1_context::digest_size];
  boost::beast::detail::finish(ctx, digest);
  std::string accept(boost::beast::detail::base64::encoded_size(sizeof(digest)), '\0');
  accept.resize(boost::beast::detail::base64::encode(accept.data(), digest, sizeof(digest)));
  return accept;
}

// The key is only a view, read when the body starts running, so its characters must live until the
// returned awaitable is awaited.
asio::awaitable<errors::Result<ConnectionPtr>> Upgrade(http::Stream stream, std::string_view key) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  error_code ec;
  // Only the socket and the slot are passed on to the connection, so bytes already in this buffer
  // would be lost to it and its framing would start at the wrong place.
  if (stream.buffer.size() != 0) {
    metrics::HandshakeFailures(metrics::HandshakeRefusal::kEarlyData).Add();
    stream.stream.socket().close(ec);
    co_return errors::Result<ConnectionPtr>{
        nullptr, errors::New("websocket: client sent data before handshake is complete")};
  }
  stream.stream.expires_never();
  co_await asio::async_write(stream.stream, asio::buffer(answer), netio::Redirect(ec));
  if (ec) {
    metrics::HandshakeFailures(metrics::HandshakeRefusal::kOther).Add();
    // A separate code keeps the write's error intact for the message below.
    error_code ignored;
    stream.stream.socket().close(ignored);
    co_return errors::Result<ConnectionPtr>{nullptr, errors::New("websocket: " + ec.message())};
  }
  // The socket leaves the stream here, and from now on the connection owns it together with the
  // slot.
  co_return errors::Result<ConnectionPtr>{
      NewConnection(stream.stream.release_socket(), std::move(stream.slot)), {}};
}

}  // namespace websocket
