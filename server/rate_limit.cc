#include "server/rate_limit.h"

#include <algorithm>

namespace server {

RateLimit::RateLimit(const RateLimitSettings& settings, Clock::time_point start)
    : perSecond_(settings.MessagesPerSecond),
      burst_(static_cast<double>(std::max<int64_t>(settings.MessageBurst, 1))),
      fillNanoseconds_(burst_ / perSecond_ * 1e9),
      tokens_(burst_),
      last_(start) {}

bool RateLimit::Take(Clock::time_point now) {
  if (now > last_) {
    // Whole nanoseconds times the rate, divided last: a refill of whole messages comes out
    // exact for rates that divide a second evenly, and a fractional rate loses no more than
    // the last bit.
    const double elapsed = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
    tokens_ = elapsed >= fillNanoseconds_ ? burst_
                                          : std::min(burst_, tokens_ + elapsed * perSecond_ / 1e9);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace server
