// One client session of the WebSocket server, fed arbitrary bytes: the real connection
// and client over a socket pair, with a handler that answers at once. Each input is what a peer
// sends after the handshake, followed by the end of its stream; the session must end by itself,
// without a crash, a sanitizer report or a wait that never finishes.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "http/exchange.h"
#include "netio/asio.h"
#include "protocol/handler.h"
#include "server/options.h"
#include "server/server.h"
#include "websocket/upgrade.h"

namespace {

namespace asio = netio::asio;

// A body that starts with "e" is answered with an error, any other with itself.
class fakeHandler final : public protocol::Handler {
 public:
  void Handle(std::string body, protocol::HandleCallback done) override {
    if (body.size() > 1 && body[1] == 'e') {
      done({}, protocol::Error{-32000, "refused", std::nullopt});
      return;
    }
    done(std::move(body), std::nullopt);
  }
};

server::Server& TheServer() {
  static server::ServerPtr srv = [] {
    server::Options options;
    options.MaxMessageSize = 1024;
    options.PingPeriod = 3600 * server::kSecond;
    auto s = server::New(std::move(options));
    s->RegistProtocol("jsonrpc", std::make_shared<fakeHandler>());
    return s;
  }();
  return *srv;
}

asio::awaitable<void> Session(http::Stream stream) {
  auto [conn, err] = co_await websocket::Upgrade(std::move(stream), "dGhlIHNhbXBsZSBub25jZQ==");
  if (err) co_return;
  http::Request request;
  co_await TheServer().HandleConnection(request, std::move(conn));
}

asio::awaitable<void> Peer(asio::local::stream_protocol::socket& peer, std::string input) {
  boost::system::error_code ec;
  co_await asio::async_write(peer, asio::buffer(input), netio::Redirect(ec));
  peer.shutdown(asio::socket_base::shutdown_send, ec);
  char sink[8192];
  while (!ec) co_await peer.async_read_some(asio::buffer(sink), netio::Redirect(ec));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket peer(io);
  peer.assign(asio::local::stream_protocol(), fds[1]);
  http::Stream stream{boost::beast::tcp_stream(std::move(socket)), {}};
  asio::co_spawn(io, Session(std::move(stream)), asio::detached);
  asio::co_spawn(io, Peer(peer, std::string(reinterpret_cast<const char*>(data), size)),
                 asio::detached);
  io.run_for(std::chrono::seconds(10));
  // A session still running here is stuck on input that has ended.
  if (!io.stopped()) std::abort();
  return 0;
}
