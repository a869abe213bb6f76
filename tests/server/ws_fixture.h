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

namespace servertest {

using namespace std::chrono_literals;

// Answers with the body itself.
class EchoHandler final : public protocol::Handler {
 public:
  void Handle(std::string body, protocol::HandleCallback done) override { done(std::move(body), std::nullopt); }
};

// Answers every body with the error it was made with.
class ErrorHandler final : public protocol::Handler {
 public:
  explicit ErrorHandler(protocol::Error error) : error_(std::move(error)) {}
  void Handle(std::string, protocol::HandleCallback done) override { done({}, error_); }

 private:
  protocol::Error error_;
};

// Answers a body of N (a number) with the body after N milliseconds, from a thread of its own.
class SlowHandler final : public protocol::Handler {
 public:
  SlowHandler();
  ~SlowHandler() override;
  void Handle(std::string body, protocol::HandleCallback done) override;

 private:
  netio::asio::io_context context_{1};
  netio::asio::executor_work_guard<netio::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Answers with whatever the test set: a fixed result text.
class FixedHandler final : public protocol::Handler {
 public:
  explicit FixedHandler(std::string result) : result_(std::move(result)) {}
  void Handle(std::string, protocol::HandleCallback done) override { done(result_, std::nullopt); }

 private:
  std::string result_;
};

// Throws instead of answering.
class ThrowingHandler final : public protocol::Handler {
 public:
  void Handle(std::string, protocol::HandleCallback) override { throw std::runtime_error("handler exploded"); }
};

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

// Registers "echo", "error", "slow", "fixed" (set with `fixedResult`) and "throw", and listeners
// that record into `events`. Stops everything it started when destroyed.
class WsServer {
 public:
  explicit WsServer(server::Options options, std::string fixedResult = "{}", unsigned threads = 2);
  ~WsServer();

  uint16_t Port() const { return port_; }
  server::Server& Server() { return *server_; }
  Events events;

 private:
  netio::IoPool pool_;
  http::ServeMux mux_;
  server::ServerPtr server_;
  std::unique_ptr<http::Listener> listener_;
  std::thread serving_;
  uint16_t port_ = 0;
};

// Options for tests: no pings unless asked for, everything else validated defaults.
server::Options TestOptions();

// Polls `condition` every few milliseconds, at most `timeout`.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms);

// A log sink that captures entries written while it lives.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  std::string Text();

 private:
  int pipe_[2] = {-1, -1};
  std::string text_;
};

}  // namespace servertest
