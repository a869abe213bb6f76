#include "server/token_expiry.h"

#include <utility>

namespace server {

std::shared_ptr<TokenExpiry> TokenExpiry::Start(const netio::asio::any_io_executor& executor,
                                                Time expiresAt, std::function<void()> expired) {
  auto expiry = std::make_shared<TokenExpiry>(executor, std::move(expired));
  expiry->ExpireAt(expiresAt);
  return expiry;
}

TokenExpiry::TokenExpiry(const netio::asio::any_io_executor& executor,
                         std::function<void()> expired)
    : timer_(executor), expired_(std::move(expired)) {}

void TokenExpiry::ExpireAt(Time expiresAt) {
  if (fired_) return;
  // Cancels the wait under way; its handler then finds an error and leaves.
  timer_.expires_at(expiresAt);
  await();
}

void TokenExpiry::await() {
  // Only a weak hold: a client that goes takes its timer, and the wait ends with it.
  timer_.async_wait([weak = weak_from_this(), wait = ++waits_](boost::system::error_code ec) {
    if (ec) return;
    std::shared_ptr<TokenExpiry> self = weak.lock();
    // A wait that had already ended when the time was moved still comes here without an error:
    // the wait started for the new time is the one that counts.
    if (!self || wait != self->waits_) return;
    self->fired_ = true;
    self->expired_();
  });
}

}  // namespace server
