// A real WebSocket server on a loopback port with fake protocol handlers, for the server tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "netio/io_pool.h"
#include "protocol/handler.h"
#include "server/server.h"
#include "tests/support/fake_handlers.h"
#include "tests/support/log_capture.h"
#include "tests/support/ws_client.h"

namespace servertest {

using namespace std::chrono_literals;

using testsupport::EchoHandler;
using testsupport::ElsewhereHandler;
using testsupport::ErrorHandler;
using testsupport::FixedHandler;
using testsupport::SlowHandler;
using testsupport::ThrowingHandler;

// What the listeners saw, safe to read from the test thread.
class Events {
 public:
  void Connected(const std::string& id);
  void Disconnected(const std::string& id);
  void Errored(int code);

  std::vector<std::string> Connects();
  std::vector<std::string> Disconnects();
  std::vector<int> Errors();
  // Waits until `n` disconnects have been seen, at most `timeout`.
  bool WaitDisconnects(size_t n, std::chrono::milliseconds timeout = 5000ms);
  bool WaitConnects(size_t n, std::chrono::milliseconds timeout = 5000ms);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> connects_;
  std::vector<std::string> disconnects_;
  std::vector<int> errors_;
};

// Registers "echo", "error", "slow", "fixed" (set with `fixedResult`), "throw", and
// "echo-elsewhere" and "fixed-elsewhere", which answer from a thread of their own as a backend's
// answer comes; and listeners that record into `events`. Stops everything it started when
// destroyed.
class WsServer {
 public:
  explicit WsServer(server::Options options, std::string fixedResult = "{}", unsigned threads = 2);
  ~WsServer();

  uint16_t Port() const { return port_; }
  server::Server& Server() { return *server_; }
  // The "slow" handler, which tells when it has been handed a message.
  SlowHandler& Slow() { return *slow_; }
  Events events;

 private:
  netio::IoPool pool_;
  // After the pool, so that the replies it still holds go before the executors they would use.
  std::shared_ptr<SlowHandler> slow_ = std::make_shared<SlowHandler>();
  http::ServeMux mux_;
  server::ServerPtr server_;
  std::unique_ptr<http::Listener> listener_;
  std::thread serving_;
  uint16_t port_ = 0;
};

// A Beast client on the server's "/ws"; null, and the test failed, when it cannot connect.
std::unique_ptr<testsupport::WsClient> Dial(WsServer& ws);
// A raw connection upgraded on "/ws"; null, and the test failed, when that fails.
std::unique_ptr<testsupport::RawConn> DialRaw(WsServer& ws);

// Options for tests: no pings unless asked for, everything else validated defaults.
server::Options TestOptions();

// Polls `condition` every few milliseconds, at most `timeout`.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms);

}  // namespace servertest
