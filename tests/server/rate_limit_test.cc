// The token bucket's arithmetic, with the time told by the test: no clock is read.
#include "server/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace server {
namespace {

using Clock = RateLimit::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Messages offered at `at` (from the bucket's start), and how many of them pass.
struct Offer {
  nanoseconds at;
  int offered;
  int passed;
};

// Each case gets a bucket of its own. The settings read as messages per second, then burst.
struct Case {
  std::string name;
  RateLimitSettings settings;
  std::vector<Offer> offers;
};

TEST(RateLimit, BurstThenContinuousRefill) {
  // Offers within a case share one bucket, so each expected count depends on the offers before it.
  // At {2, 1} the first message empties the bucket; at 250 ms it holds half a message and all four
  // are refused; at 500 ms it holds a whole one, which it would not if a refusal had cost
  // anything. In the backwards case 450 ms gains nothing, and 600 ms passes one because 100 ms at
  // 10/s have gone by since 500 ms.
  const std::vector<Case> cases = {
      {"a full burst at the start, then nothing", {10, 3}, {{nanoseconds(0), 5, 3}}},
      {"the burst is at least one message", {10, 0}, {{nanoseconds(0), 3, 1}}},
      {"one message back after a tenth of a second at 10/s",
       {10, 3},
       {{nanoseconds(0), 3, 3},
        {milliseconds(100) - nanoseconds(1), 1, 0},
        {milliseconds(100), 2, 1}}},
      {"refill is continuous: two half messages make one",
       {10, 3},
       {{nanoseconds(0), 3, 3}, {milliseconds(50), 1, 0}, {milliseconds(100), 1, 1}}},
      {"a refused message takes nothing",
       {2, 1},
       {{nanoseconds(0), 1, 1}, {milliseconds(250), 4, 0}, {milliseconds(500), 1, 1}}},
      {"a fractional rate: one message every four seconds",
       {0.25, 1},
       {{nanoseconds(0), 2, 1}, {seconds(4) - nanoseconds(1), 1, 0}, {seconds(4), 2, 1}}},
      {"a long idle refills no more than the burst",
       {10, 3},
       {{nanoseconds(0), 3, 3}, {seconds(3600), 5, 3}, {seconds(3600) + milliseconds(100), 2, 1}}},
      {"a burst above the rate",
       {1, 5},
       {{nanoseconds(0), 5, 5}, {seconds(2), 3, 2}, {seconds(7), 9, 5}}},
      {"time that goes back adds nothing",
       {10, 1},
       {{milliseconds(500), 1, 1}, {milliseconds(450), 1, 0}, {milliseconds(600), 1, 1}}},
      {"a high rate",
       {1e6, 1},
       {{nanoseconds(0), 1, 1}, {nanoseconds(999), 1, 0}, {nanoseconds(1000), 1, 1}}},
  };
  const Clock::time_point start{seconds(1000)};
  for (const Case& c : cases) {
    RateLimit rate(c.settings, start);
    for (const Offer& offer : c.offers) {
      int passed = 0;
      // All messages of an offer carry the same time, so nothing refills between these calls.
      for (int i = 0; i < offer.offered; ++i) passed += rate.Take(start + offer.at) ? 1 : 0;
      EXPECT_EQ(passed, offer.passed) << c.name << ", at " << offer.at.count() << " ns";
    }
  }
}

}  // namespace
}  // namespace server
