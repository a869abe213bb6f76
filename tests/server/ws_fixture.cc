/*
 * Runs the server under test inside the test's own process and records what its listeners report.
 * WsServer registers handlers and listeners before it opens its port, then serves from a thread of
 * its own over the pool. The listeners put identifiers and close codes into Events, whose mutex
 * and condition variable pass them to the test thread. Dial and DialRaw connect to the port the
 * server got.
 */
#include "tests/server/ws_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/log.h"

namespace servertest {

void Events::Connected(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  connects_.push_back(id);
  changed_.notify_all();
}

void Events::Disconnected(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  disconnects_.push_back(id);
  changed_.notify_all();
}

void Events::Errored(int code) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_.push_back(code);
  changed_.notify_all();
}

// Returns a copy, so the test can walk it while listeners go on recording.
std::vector<std::string> Events::Connects() {
  std::lock_guard<std::mutex> lock(mu_);
  return connects_;
}
std::vector<std::string> Events::Disconnects() {
  std::lock_guard<std::mutex> lock(mu_);
  return disconnects_;
}
std::vector<int> Events::Errors() {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

// Counts from the server's start, not from the call, so it returns at once if `n` were seen
// before. False means the time ran out.
bool Events::WaitDisconnects(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return disconnects_.size() >= n; });
}

bool Events::WaitConnects(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return connects_.size() >= n; });
}

WsServer::WsServer(server::Options options, std::string fixedResult, unsigned threads)
    : pool_(threads) {
  server_ = server::New(std::move(options));
  server_->RegistProtocol("echo", std::make_shared<EchoHandler>());
  server_->RegistProtocol(
      "error", std::make_shared<ErrorHandler>(protocol::NewError(
                   -32000, errors::New("backend <failed>"), std::string("{\"why\": 1}"))));
  server_->RegistProtocol("slow", slow_);
  // Copies the result, which the "fixed" handler below takes by move, so this registration has to
  // come first.
  server_->RegistProtocol("fixed-elsewhere", std::make_shared<ElsewhereHandler>(
                                                 std::make_shared<FixedHandler>(fixedResult)));
  server_->RegistProtocol("echo-elsewhere",
                          std::make_shared<ElsewhereHandler>(std::make_shared<EchoHandler>()));
  server_->RegistProtocol("fixed", std::make_shared<FixedHandler>(std::move(fixedResult)));
  server_->RegistProtocol("throw", std::make_shared<ThrowingHandler>());
  server_->OnConnection([this](const server::ClientPtr& client) {
    client->OnDisconnect([this](const server::ClientPtr& c) { events.Disconnected(c->ID()); });
    client->OnError([this](const websocket::CloseError& err) { events.Errored(err.Code); });
    // Last, so that a test that sees the client can disconnect it with its listeners in place.
    events.Connected(client->ID());
  });
  mux_.Handle("/ws", server_->HTTPHandler());
  // Port 0 lets the system pick a free one, read back below, so that tests can run side by side.
  auto [listener, err] = http::Listen("127.0.0.1:0");
  // Thrown before the serving thread exists, because the destructor does not run for a half-built
  // object.
  if (err) throw std::runtime_error(err.Text());
  listener_ = std::move(listener);
  port_ = listener_->Port();
  pool_.Start();
  serving_ = std::thread([this] { (void)listener_->Serve(mux_, pool_); });
}

// Closing the listener ends Serve, without which the join would hang. The server goes last, once
// the pool that runs its clients has stopped.
WsServer::~WsServer() {
  listener_->Close();
  serving_.join();
  pool_.Stop();
  server_.reset();
}

std::unique_ptr<testsupport::WsClient> Dial(WsServer& ws) {
  auto [client, err] = testsupport::WsClient::Dial(ws.Port());
  EXPECT_FALSE(err) << err.Text();
  // A structured binding is not moved from implicitly, and a unique_ptr cannot be copied.
  return std::move(client);
}

std::unique_ptr<testsupport::RawConn> DialRaw(WsServer& ws) {
  auto [conn, err] = testsupport::RawConn::Dial(ws.Port());
  EXPECT_FALSE(err) << err.Text();
  if (err) return nullptr;
  std::string head = conn->Upgrade();
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
  return std::move(conn);
}

server::Options TestOptions() {
  server::Options options;
  // An hour, so no ping falls due within a test unless it sets a shorter period.
  options.PingPeriod = 3600 * server::kSecond;
  options.PingTimeout = 1 * server::kSecond;
  options.MaxMessageSize = 1 << 20;
  return options;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

}  // namespace servertest
