// Which of a queue's threads stay awake as calls come and go, with real threads standing in for
// the queue's: they park in AfterCompletion, and the test starts and ends calls around them.
// These cases also run under ThreadSanitizer.
#include "backend/awake_threads.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using backend::AwakeThreads;

// A queue's threads: thread i calls AfterCompletion(i) in a loop, as after every completion,
// and counts its rounds; a parked thread's count stands still.
class QueueThreads {
 public:
  QueueThreads(AwakeThreads& awake, unsigned count) : awake_(awake), rounds_(count) {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        while (!stop_.load()) {
          awake_.AfterCompletion(i);
          rounds_[i].fetch_add(1);
          std::this_thread::sleep_for(100us);
        }
      });
    }
  }
  // Wakes every parked thread by calls that outgrow them all, then joins.
  ~QueueThreads() {
    stop_.store(true);
    for (int i = 0; i < 64 * AwakeThreads::kCallsPerThread; ++i) awake_.CallStarted();
    for (auto& thread : threads_) thread.join();
  }

  // Whether thread i goes round, over 20 ms.
  bool Running(unsigned i) const {
    const int before = rounds_[i].load();
    std::this_thread::sleep_for(20ms);
    return rounds_[i].load() != before;
  }

 private:
  AwakeThreads& awake_;
  std::vector<std::atomic<int>> rounds_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(AwakeThreads, WithFewCallsOnlyTheFirstThreadStaysAwake) {
  AwakeThreads awake(4);
  QueueThreads threads(awake, 4);
  ASSERT_TRUE(testsupport::Eventually([&] { return awake.Awake() == 1; }, 5000ms));
  EXPECT_TRUE(threads.Running(0));
  for (unsigned i = 1; i < 4; ++i) EXPECT_FALSE(threads.Running(i)) << i;

  // One call at a time, as one connection makes them, wakes nobody.
  for (int call = 0; call < 50; ++call) {
    awake.CallStarted();
    awake.CallEnded();
  }
  EXPECT_EQ(awake.Awake(), 1);
}

// Calls in flight against the threads awake once they have settled, started from nothing.
TEST(AwakeThreads, ThreadsAwakeFollowTheCallsInFlight) {
  constexpr int k = AwakeThreads::kCallsPerThread;
  struct Case {
    int inFlight;
    int awake;
  } cases[] = {
      {0, 1}, {1, 1}, {k, 1}, {k + 1, 2}, {2 * k, 2}, {2 * k + 1, 3}, {3 * k + 1, 4}, {100, 4},
  };
  for (const Case& c : cases) {
    AwakeThreads awake(4);
    QueueThreads threads(awake, 4);
    ASSERT_TRUE(testsupport::Eventually([&] { return awake.Awake() == 1; }, 5000ms));
    for (int i = 0; i < c.inFlight; ++i) awake.CallStarted();
    EXPECT_EQ(awake.Awake(), c.awake) << c.inFlight << " in flight";
    // Those awake stay so while the calls are in flight.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(awake.Awake(), c.awake) << c.inFlight << " in flight";
    for (int i = 0; i < c.inFlight; ++i) awake.CallEnded();
  }
}

// A thread woken goes back to sleep only once the calls have fallen to half of what woke it, so
// a load at the edge neither wakes nor parks at every call.
TEST(AwakeThreads, AWokenThreadParksAgainOnlyWhenTheCallsHaveFallenToHalf) {
  constexpr int k = AwakeThreads::kCallsPerThread;
  AwakeThreads awake(2);
  QueueThreads threads(awake, 2);
  ASSERT_TRUE(testsupport::Eventually([&] { return awake.Awake() == 1; }, 5000ms));
  for (int i = 0; i <= k; ++i) awake.CallStarted();
  ASSERT_EQ(awake.Awake(), 2);
  EXPECT_TRUE(threads.Running(1));

  while (awake.InFlight() > k / 2 + 1) awake.CallEnded();
  EXPECT_TRUE(threads.Running(1)) << awake.InFlight() << " in flight";
  awake.CallEnded();
  EXPECT_TRUE(testsupport::Eventually([&] { return awake.Awake() == 1; }, 5000ms))
      << awake.InFlight() << " in flight";
  EXPECT_FALSE(threads.Running(1));
}

// Callers start and end calls from several threads while the queue's threads park and wake:
// the first thread never stops, and when the calls pile up again every thread is awake.
TEST(AwakeThreads, StartsAndEndsFromManyThreadsNeverParkTheFirstNorStrandTheRest) {
  AwakeThreads awake(4);
  QueueThreads threads(awake, 4);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        const int burst = (round + t) % 13;
        for (int i = 0; i < burst; ++i) awake.CallStarted();
        for (int i = 0; i < burst; ++i) awake.CallEnded();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(awake.InFlight(), 0);
  EXPECT_TRUE(threads.Running(0));

  for (int i = 0; i < 100; ++i) awake.CallStarted();
  EXPECT_EQ(awake.Awake(), 4);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_TRUE(testsupport::Eventually([&] { return threads.Running(i); }, 5000ms)) << i;
  }
  for (int i = 0; i < 100; ++i) awake.CallEnded();
}

}  // namespace
