/*
 * Two handlers that answer from a worker thread, each running its own io_context there. The work
 * guard keeps run() from returning while nothing is queued. On destruction the context is stopped
 * and the thread joined before the members go, so answers still pending are dropped.
 */
#include "tests/support/fake_handlers.h"

#include <charconv>
#include <chrono>
#include <memory>

namespace testsupport {

SlowHandler::SlowHandler()
    : work_(netio::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

SlowHandler::~SlowHandler() {
  work_.reset();
  context_.stop();
  thread_.join();
}

void SlowHandler::Handle(std::string body, protocol::HandleCallback done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++bodies_;
  }
  handed_.notify_all();
  // A body that does not begin with a number leaves this at 0, so its answer comes without delay.
  int ms = 0;
  std::from_chars(body.data(), body.data() + body.size(), ms);
  auto timer = std::make_shared<netio::asio::steady_timer>(context_, std::chrono::milliseconds(ms));
  // The callback holds the timer's shared pointer, since destroying the timer would cancel the
  // wait.
  timer->async_wait([timer, body = std::move(body), done = std::move(done)](
                        boost::system::error_code) { done(body, std::nullopt); });
}

bool SlowHandler::WaitHanded(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return handed_.wait_for(lock, timeout, [&] { return bodies_ >= n; });
}

}  // namespace testsupport

namespace testsupport {

ElsewhereHandler::ElsewhereHandler(protocol::HandlerPtr inner)
    : inner_(std::move(inner)),
      work_(netio::asio::make_work_guard(context_)),
      thread_([this] { context_.run(); }) {}

ElsewhereHandler::~ElsewhereHandler() {
  work_.reset();
  context_.stop();
  thread_.join();
}

void ElsewhereHandler::Handle(std::string body, protocol::HandleCallback done) {
  // `mutable` lets the lambda move its captured body and callback on to `inner_`.
  netio::asio::post(context_, [this, body = std::move(body), done = std::move(done)]() mutable {
    inner_->Handle(std::move(body), std::move(done));
  });
}

}  // namespace testsupport
