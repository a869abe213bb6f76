// The readable wait over a real loopback connection: that it wakes for what the peer sends, for
// news the poller gave while nobody waited, for every wait queued at once, and not for nothing.
#include "websocket/readable_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "netio/asio.h"

namespace websocket {
namespace {

namespace asio = netio::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

class ReadableWaitTest : public testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
    Settle();
  }

  // Takes whatever news the connection's set-up left, so that each case starts from a socket
  // with nothing to report.
  void Settle() {
    std::optional<error_code> woke;
    Wait(woke);
    for (int i = 0; i < 3 && !woke; ++i) PollOnce();
    if (!woke) {
      ours.cancel();
      ASSERT_TRUE(RunUntil([&] { return woke.has_value(); }));
    }
  }

  // A wait whose outcome lands in `into`.
  void Wait(std::optional<error_code>& into) {
    AsyncWaitReadable(ours, [&into](error_code ec) { into = ec; });
  }

  // Runs the context until `done` holds, for at most two seconds.
  template <class Condition>
  bool RunUntil(Condition done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.run_one_for(std::chrono::milliseconds(20));
      io.restart();
    }
    return done();
  }

  // Gives the poller a look at the socket with nothing waiting on it: whatever it reports then
  // is news that no operation takes.
  void LetThePollerLook() {
    bool fired = false;
    asio::steady_timer tick(io, std::chrono::milliseconds(30));
    tick.async_wait([&fired](error_code) { fired = true; });
    ASSERT_TRUE(RunUntil([&] { return fired; }));
  }

  void Send(std::string_view bytes) { asio::write(peer, asio::buffer(bytes)); }

  // Takes what waits in the socket, as a reader does before it waits again.
  std::string Drain() {
    std::string taken;
    char chunk[256];
    for (;;) {
      const ssize_t n = ::recv(ours.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return taken;
      taken.append(chunk, static_cast<size_t>(n));
    }
  }

  // Ready handlers run, and the poller looks once without blocking.
  void PollOnce() {
    io.poll();
    io.restart();
  }

  asio::io_context io;
  tcp::socket peer{io};
  tcp::socket ours{io};
};

TEST_F(ReadableWaitTest, WakesWhenThePeerSendsAndNotBefore) {
  std::optional<error_code> woke;
  Wait(woke);
  for (int i = 0; i < 5; ++i) PollOnce();
  EXPECT_FALSE(woke.has_value()) << "woke with nothing sent";
  Send("a");
  ASSERT_TRUE(RunUntil([&] { return woke.has_value(); }));
  EXPECT_FALSE(*woke) << woke->message();
  EXPECT_EQ(Drain(), "a");
}

TEST_F(ReadableWaitTest, NewsTheReactorHeardWhileNobodyWaitedWakesTheNextWait) {
  std::optional<error_code> woke;
  Send("a");
  Wait(woke);
  ASSERT_TRUE(RunUntil([&] { return woke.has_value(); }));
  EXPECT_EQ(Drain(), "a");
  // Bytes arrive and the poller reports them while no wait is queued; the next wait must not
  // sleep through them.
  Send("b");
  LetThePollerLook();
  woke.reset();
  Wait(woke);
  ASSERT_TRUE(RunUntil([&] { return woke.has_value(); })) << "slept through bytes reported earlier";
  EXPECT_FALSE(*woke);
  EXPECT_EQ(Drain(), "b");
}

TEST_F(ReadableWaitTest, EveryWaitQueuedAtOnceWakesForOneArrival) {
  std::optional<error_code> first, second, third;
  Wait(first);
  Wait(second);
  Wait(third);
  PollOnce();
  Send("a");
  ASSERT_TRUE(RunUntil([&] { return first && second && third; }))
      << "woken: " << first.has_value() << second.has_value() << third.has_value();
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(*third);
}

TEST_F(ReadableWaitTest, ThePeerEndingTheStreamWakesIt) {
  std::optional<error_code> woke;
  Wait(woke);
  PollOnce();
  peer.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(RunUntil([&] { return woke.has_value(); }));
  EXPECT_FALSE(*woke);
  char byte = 0;
  EXPECT_EQ(::recv(ours.native_handle(), &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(ReadableWaitTest, ClosingOrCancellingEndsItWithAborted) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    std::optional<error_code> woke;
    Wait(woke);
    PollOnce();
    if (close) {
      ours.close();
    } else {
      ours.cancel();
    }
    ASSERT_TRUE(RunUntil([&] { return woke.has_value(); }));
    EXPECT_EQ(*woke, asio::error::operation_aborted);
  }
}

TEST_F(ReadableWaitTest, AWaitOnAClosedSocketFailsAtOnce) {
  ours.close();
  std::optional<error_code> woke;
  Wait(woke);
  ASSERT_TRUE(RunUntil([&] { return woke.has_value(); }));
  EXPECT_TRUE(*woke);
}

}  // namespace
}  // namespace websocket
