// The envelope echo: the gateway's own WebSocket layer (listener, handshake, connection) and its
// envelope code answering every message at once with a result reply of the same id, without any
// backend call. What it costs per reply is the floor of a relay's client side, as grpc_load's
// completion-queue loop is the floor of its backend side.
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "bench/load/command_line.h"
#include "http/listener.h"
#include "http/serve_mux.h"
#include "netio/asio.h"
#include "netio/io_pool.h"
#include "server/envelope.h"
#include "websocket/connection.h"
#include "websocket/handshake.h"
#include "websocket/upgrade.h"

namespace {

namespace asio = netio::asio;

// What the gateway answers for bench_backend's result "ok".
constexpr char kResultBody[] = R"({"result":"ok"})";

// Reads envelopes and answers each in turn, one at a time per connection as the gateway does by
// default, in the message type the gateway uses by default (text).
asio::awaitable<void> Echo(websocket::ConnectionPtr conn) {
  for (;;) {
    websocket::ReadResult read = co_await conn->NextReader();
    if (read.Err) break;
    server::Request request = server::ReadRequest(read.Payload);
    server::Response response{std::move(request.Protocol), std::move(request.ID), std::nullopt,
                              std::string(kResultBody)};
    std::string reply;
    if (server::EncodeResponse(response, reply, server::ReplyFrame::Text)) break;
    if (co_await conn->WriteMessage(websocket::TextMessage, std::move(reply))) break;
  }
  (void)conn->Close();
}

asio::awaitable<void> UpgradeToEcho(http::Exchange& exchange) {
  const http::Request& request = exchange.request();
  auto anyOrigin = [](const http::Request&) { return true; };
  if (auto failure = websocket::CheckHandshake(request, anyOrigin)) {
    websocket::WriteHandshakeError(exchange.response(), request.version(), failure->Reason);
    co_return;
  }
  std::string key(request[boost::beast::http::field::sec_websocket_key]);
  auto [conn, err] = co_await websocket::Upgrade(exchange.TakeOver(), key);
  if (err) co_return;
  // As the gateway does: the connection's loop runs on a coroutine of its own, so the HTTP
  // server's state for the connection goes now.
  asio::co_spawn(conn->GetExecutor(), Echo(conn), [](std::exception_ptr) {});
}

int Main(int argc, char** argv) {
  bench::CommandLine flags(argc, argv);
  auto unknown = flags.Unknown({"host", "port", "threads"});
  if (!unknown.empty()) {
    std::fprintf(stderr, "usage: envelope_echo [--host 127.0.0.1] [--port 0] [--threads T]\n");
    return 2;
  }
  std::string address =
      flags.String("host", "127.0.0.1") + ":" + std::to_string(flags.Int("port", 0));
  // 0: one I/O thread per CPU the process may use, as the gateway sizes its pool.
  netio::IoPool pool(static_cast<unsigned>(std::max(0LL, flags.Int("threads", 0))));
  pool.Start();
  http::ServeMux mux;
  mux.Handle("/ws", UpgradeToEcho);
  auto [listener, err] = http::Listen(address);
  if (err) {
    std::fprintf(stderr, "envelope_echo: %s\n", err.Text().c_str());
    return 1;
  }
  // The runner reads the port from this line.
  std::printf("{\"tool\":\"envelope_echo\",\"port\":%u,\"threads\":%zu}\n", listener->Port(),
              pool.Size());
  std::fflush(stdout);
  err = listener->Serve(mux, pool);
  std::fprintf(stderr, "envelope_echo: %s\n", err.Text().c_str());
  // Connections may still run on the pool's threads: end at once, as the gateway does.
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "envelope_echo: %s\n", e.what());
    return 2;
  }
}
