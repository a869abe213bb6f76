// Protocol handlers with fixed behaviours, for tests that need a server to answer in a known way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "netio/asio.h"
#include "protocol/handler.h"

namespace testsupport {

// Answers with the body itself.
class EchoHandler final : public protocol::Handler {
 public:
  void Handle(std::string body, protocol::HandleCallback done) override {
    done(std::move(body), std::nullopt);
  }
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

  // Waits until it has been handed `n` bodies in all, at most `timeout`: then the server has read
  // those messages and their calls are under way.
  bool WaitHanded(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  std::mutex mu_;
  std::condition_variable handed_;
  size_t bodies_ = 0;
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

// Answers as `inner` does, but from a thread of its own, as a backend's answer comes.
class ElsewhereHandler final : public protocol::Handler {
 public:
  explicit ElsewhereHandler(protocol::HandlerPtr inner);
  ~ElsewhereHandler() override;
  void Handle(std::string body, protocol::HandleCallback done) override;

 private:
  protocol::HandlerPtr inner_;
  netio::asio::io_context context_{1};
  netio::asio::executor_work_guard<netio::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Throws instead of answering.
class ThrowingHandler final : public protocol::Handler {
 public:
  void Handle(std::string, protocol::HandleCallback) override {
    throw std::runtime_error("handler exploded");
  }
};

}  // namespace testsupport
