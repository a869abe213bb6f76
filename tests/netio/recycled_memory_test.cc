// What ReleaseRecycledMemory changes: the next coroutine frame made on the thread comes from the
// heap at its own size, instead of taking over the larger block the last frame freed there left.
// The executable replaces the global operator new, through which Asio takes its blocks, to see
// what is asked of the heap.
#include "netio/recycled_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "netio/asio.h"

namespace {

// Set only around the frame under test, on the one thread that runs the context.
std::atomic<bool> recording{false};
std::atomic<size_t> asked{0};

}  // namespace

// Not inlined, so that the compiler does not pair a freed pointer with the operator new it
// knows instead of this one.
__attribute__((noinline)) void* operator new(size_t size) {
  if (recording.load(std::memory_order_relaxed)) asked.fetch_add(size, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

namespace asio = netio::asio;

constexpr size_t kLargeFrame = 4096;

// A frame of more than kLargeFrame bytes, freed once it has run.
asio::awaitable<int> Large() {
  std::array<char, kLargeFrame> bytes{};
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  bytes[1] = 1;
  co_return bytes[0] + bytes[1];
}

asio::awaitable<int> Small() { co_return 2; }

// A large frame is made and freed, then a small one, with ReleaseRecycledMemory between the two
// when `release`; the bytes the small one asked of the heap.
asio::awaitable<void> SmallAfterLarge(bool release, size_t& taken) {
  // Whatever the thread kept before is given back first, so that it keeps the large frame.
  netio::ReleaseRecycledMemory();
  (void)co_await Large();
  if (release) netio::ReleaseRecycledMemory();
  asked = 0;
  recording = true;
  (void)co_await Small();
  recording = false;
  taken = asked;
}

TEST(ReleaseRecycledMemory, TheNextFrameTakesOnlyItsOwnSize) {
  // Without the release the small frame takes over the large one's block and asks the heap for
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
