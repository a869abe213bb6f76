#include "memory/trimmer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// A count the test moves and the returns the trimmer makes, both safe from its thread.
struct FakeProcess {
  std::atomic<size_t> clients{0};
  std::mutex mu;
  std::vector<std::pair<size_t, size_t>> returns;  // under mu
  std::atomic<int> looks{0};

  memory::TrimmerOptions Options(milliseconds interval) {
    memory::TrimmerOptions options;
    options.Interval = interval;
    options.Clients = [this] {
      looks.fetch_add(1);
      return clients.load();
    };
    options.Return = [this](size_t high, size_t now) {
      std::lock_guard<std::mutex> lock(mu);
      returns.emplace_back(high, now);
    };
    return options;
  }
  std::vector<std::pair<size_t, size_t>> Returns() {
    std::lock_guard<std::mutex> lock(mu);
    return returns;
  }
  // Until the trimmer has looked `n` more times, at most 10 s.
  bool WaitLooks(int n) {
    const int target = looks.load() + n;
    for (int i = 0; i < 2000 && looks.load() < target; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return looks.load() >= target;
  }
};

TEST(Trimmer, ReturnsOnceAfterTheCountHasFallenAndStopped) {
  FakeProcess process;
  memory::Trimmer trimmer(process.Options(milliseconds(10)));
  process.clients = 20000;
  ASSERT_TRUE(process.WaitLooks(2));
  EXPECT_TRUE(process.Returns().empty());
  process.clients = 0;
  // The fall is seen at one look and the stop at the next; two more to show no second return.
  ASSERT_TRUE(process.WaitLooks(4));
  trimmer.Stop();
  const std::vector<std::pair<size_t, size_t>> want = {{20000, 0}};
  EXPECT_EQ(process.Returns(), want);
}

TEST(Trimmer, StopDoesNotWaitForTheNextLook) {
  FakeProcess process;
  auto trimmer = std::make_unique<memory::Trimmer>(process.Options(milliseconds(3600 * 1000)));
  // The interval is an hour: a Stop that waited for it would run into the test's timeout.
  trimmer.reset();
  EXPECT_EQ(process.looks.load(), 0);
}

}  // namespace
