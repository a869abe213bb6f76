// When a connection's token runs out: one timer on the client's executor, made only for a
// client whose handshake had a token checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "netio/asio.h"

namespace server {

// Executor only, from construction on. `expired` is called once the time last set has passed,
// on the executor, unless the object is gone by then; a time moved later before that puts the
// call off, and one moved after the call sets nothing going again.
class TokenExpiry final : public std::enable_shared_from_this<TokenExpiry> {
 public:
  using Time = std::chrono::system_clock::time_point;

  static std::shared_ptr<TokenExpiry> Start(const netio::asio::any_io_executor& executor,
                                            Time expiresAt, std::function<void()> expired);

  TokenExpiry(const netio::asio::any_io_executor& executor, std::function<void()> expired);
  TokenExpiry(const TokenExpiry&) = delete;
  TokenExpiry& operator=(const TokenExpiry&) = delete;

  void ExpireAt(Time expiresAt);

 private:
  void await();

  netio::asio::system_timer timer_;
  std::function<void()> expired_;
  // The waits started so far; only the last may fire.
  uint64_t waits_ = 0;
  bool fired_ = false;
};

}  // namespace server
