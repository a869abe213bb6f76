// A test-only WebSocket server built from the server library, for the conformance battery:
//   --mode echo      (default) every message comes back whole, with its type, through the
//                    library's connection layer; the read limit is --read-limit bytes
//   --mode envelope  the library's server with the configuration defaults and a "jsonrpc"
//                    handler that answers each body with itself, as the gateway would
// It prints "listening <port>" once it accepts connections, and serves until killed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "http/listener.h"
#include "netio/asio.h"
#include "netio/io_pool.h"
#include "protocol/handler.h"
#include "server/options.h"
#include "server/server.h"
#include "tests/support/fake_handlers.h"
#include "websocket/handshake.h"
#include "websocket/upgrade.h"

namespace {

namespace asio = netio::asio;

struct Flags {
  std::string mode = "echo";
  std::string host = "127.0.0.1";
  int port = 0;
  int64_t readLimit = int64_t{64} << 20;
};

Flags ParseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--mode") {
      flags.mode = value;
    } else if (name == "--host") {
      flags.host = value;
    } else if (name == "--port") {
      flags.port = std::atoi(value.c_str());
    } else if (name == "--read-limit") {
      flags.readLimit = std::atoll(value.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", name.c_str());
      std::exit(2);
    }
  }
  return flags;
}

asio::awaitable<void> Echo(websocket::ConnectionPtr conn, int64_t readLimit) {
  conn->SetReadLimit(readLimit);
  for (;;) {
    websocket::ReadResult read = co_await conn->NextReader();
    if (read.Err) break;
    if (errors::Error err = co_await conn->WriteMessage(read.Type, std::string(read.Payload)))
      break;
  }
  (void)conn->Close();
}

http::Handler EchoHandler(int64_t readLimit) {
  return [readLimit](http::Exchange& exchange) -> asio::awaitable<void> {
    const http::Request& request = exchange.request();
    if (auto failure = websocket::CheckHandshake(request, server::CheckSameOrigin)) {
      websocket::WriteHandshakeError(exchange.response(), request.version(), failure->Reason);
      co_return;
    }
    std::string key(request[boost::beast::http::field::sec_websocket_key]);
    auto [conn, err] = co_await websocket::Upgrade(exchange.TakeOver(), key);
    if (err) co_return;
    co_await Echo(std::move(conn), readLimit);
  };
}

// The configuration record's defaults for the "websocket" section.
config::WebsocketConfig DefaultSection() {
  config::WebsocketConfig section;
  section.PongTimeout = 60;
  section.PingTimeout = 10;
  section.MaxMessageSize = 1024;
  section.ReadBufferSize = 4096;
  section.WriteBufferSize = 4096;
  return section;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = ParseFlags(argc, argv);
  http::ServeMux mux;
  server::ServerPtr srv;
  if (flags.mode == "echo") {
    mux.Handle("/ws", EchoHandler(flags.readLimit));
  } else if (flags.mode == "envelope") {
    srv = server::New(server::NewOptions(DefaultSection()));
    srv->RegistProtocol("jsonrpc", std::make_shared<testsupport::EchoHandler>());
    mux.Handle("/ws", srv->HTTPHandler());
  } else {
    std::fprintf(stderr, "unknown mode %s\n", flags.mode.c_str());
    return 2;
  }
  auto [listener, err] = http::Listen(flags.host + ":" + std::to_string(flags.port));
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("listening %u\n", listener->Port());
  std::fflush(stdout);
  netio::IoPool pool(2);
  pool.Start();
  errors::Error served = listener->Serve(mux, pool);
  std::fprintf(stderr, "%s\n", served.Text().c_str());
  std::_Exit(1);
}
