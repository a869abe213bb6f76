// One data writer at a time among the coroutines of one executor (a client's replies, stream
// results and close frames).
#pragma once

#include <memory>

#include "netio/asio.h"
#include "websocket/connection.h"

namespace server {

// Its timer, the way a waiter is woken, is made only when a second writer has to wait.
class WriteLock {
 public:
  netio::asio::awaitable<void> Lock(const netio::asio::any_io_executor& executor) {
    while (locked_) {
      if (!wake_) wake_ = std::make_unique<netio::asio::steady_timer>(executor);
      wake_->expires_at(websocket::Time::max());
      boost::system::error_code ec;
      co_await wake_->async_wait(netio::Redirect(ec));
    }
    locked_ = true;
  }

  void Unlock() {
    locked_ = false;
    if (wake_) wake_->cancel();
  }

 private:
  std::unique_ptr<netio::asio::steady_timer> wake_;
  bool locked_ = false;
};

}  // namespace server
