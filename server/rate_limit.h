// A client's allowance of messages: a token bucket that holds at most a burst of messages and
// refills continuously at a rate, so that a client idle for a while may send a burst at once
// and then no faster than the rate.
#pragma once

#include <chrono>
#include <cstdint>

namespace server {

// The zero value limits nothing.
struct RateLimitSettings {
  // Messages a second the bucket refills with; 0 for no limit. May be fractional.
  double MessagesPerSecond = 0;
  // Messages the bucket holds, at least 1 while there is a limit.
  int64_t MessageBurst = 0;

  bool Limits() const { return MessagesPerSecond > 0; }
};

// Used by one client on its executor only: no lock and no allocation. The time comes from the
// caller, so that the arithmetic does not depend on a clock.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Full at `start`. `settings` must limit.
  RateLimit(const RateLimitSettings& settings, Clock::time_point start);

  // Takes one message's token at `now` (never earlier than a time told before); false, and
  // nothing taken, when the bucket holds less than one.
  bool Take(Clock::time_point now);

 private:
  const double perSecond_;
  const double burst_;
  // The nanoseconds after which an empty bucket is full again; idling longer adds nothing.
  const double fillNanoseconds_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace server
