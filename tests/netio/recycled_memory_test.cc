// What ReleaseRecycledMemory changes: the next coroutine frame made on the thread comes from the
// heap at its own size, instead of taking over the larger block the last frame freed there left.
// The heap's own count of bytes in use (glibc's mallinfo2) tells which.
#include "netio/recycled_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <cstddef>
#include <cstdlib>

#include "netio/asio.h"

namespace {

namespace asio = netio::asio;

constexpr size_t kLargeFrame = 4096;

size_t HeapInUse() { return mallinfo2().uordblks; }

// False under a sanitizer's allocator, which glibc's count does not see.
bool HeapCounts() {
  const size_t before = HeapInUse();
  void* volatile block = std::malloc(1000);
  const bool counts = HeapInUse() > before;
  std::free(block);
  return counts;
}

// A frame of more than kLargeFrame bytes, freed once it has run.
asio::awaitable<int> Large() {
  std::array<char, kLargeFrame> bytes{};
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  bytes[1] = 1;
  co_return bytes[0] + bytes[1];
}

// The bytes the heap gave out since `before`, counted while this frame is alive.
asio::awaitable<size_t> Small(size_t before) { co_return HeapInUse() - before; }

// A large frame is made and freed, then a small one, with ReleaseRecycledMemory between the two
// when `release`; what the small one took from the heap.
asio::awaitable<void> SmallAfterLarge(bool release, size_t& taken) {
  // Whatever the thread kept before is given back first, so that it keeps the large frame.
  netio::ReleaseRecycledMemory();
  (void)co_await Large();
  if (release) netio::ReleaseRecycledMemory();
  taken = co_await Small(HeapInUse());
}

TEST(ReleaseRecycledMemory, TheNextFrameTakesOnlyItsOwnSize) {
  if (!HeapCounts()) GTEST_SKIP() << "the heap's count of bytes in use is not kept here";
  // Without the release the small frame takes over the large one's block and the heap gives
  // nothing: the waste the release is for.
  for (const bool release : {false, true}) {
    asio::io_context io;
    size_t taken = kLargeFrame;
    asio::co_spawn(io, SmallAfterLarge(release, taken), asio::detached);
    io.run();
    if (release) {
      EXPECT_GT(taken, 0u);
      EXPECT_LT(taken, kLargeFrame / 4);
    } else {
      EXPECT_EQ(taken, 0u);
    }
  }
}

// Off an I/O thread there is nothing kept to give back, and nothing fails.
TEST(ReleaseRecycledMemory, OffAnIoThreadDoesNothing) { netio::ReleaseRecycledMemory(); }

}  // namespace
