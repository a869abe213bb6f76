// The demo backend's slow method behind the real gateway: it answers after the time asked, holds
// up no other call meanwhile, and refuses what is not one number of milliseconds in range.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/demo_backend_process.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Ask;
using testsupport::Envelope;
using testsupport::Process;
using testsupport::WsClient;
using Millis = std::chrono::milliseconds;

// Starts a demo backend and a gateway in front of it for each test, then talks to the gateway as
// WebSocket clients do. Dial opens a new connection, Ask sends one envelope and returns its reply,
// and the tests compare that reply as text. The backend has to start first, because its port goes
// into the gateway's configuration.
class DemoBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [backend, backendPort] = testsupport::StartDemoBackend();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on both
    // processes having started.
    ASSERT_TRUE(backend);
    backend_ = std::move(backend);
    port_ = testsupport::FreePort();
    gateway_ = testsupport::StartGateway(
        dir_.path(), testsupport::GatewayConfig(port_, testsupport::LoopbackBackend(backendPort)));
    ASSERT_TRUE(gateway_);
  }

  std::unique_ptr<WsClient> Dial() { return testsupport::DialGateway(port_); }

  // Members are destroyed in reverse order: the gateway's process object first, then the
  // backend's, and last the directory the gateway was started with.
  testenv::TempDir dir_;
  std::unique_ptr<Process> backend_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> gateway_;
};

TEST_F(DemoBackend, SleepAnswersAfterTheTimeAsked) {
  auto client = Dial();
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(*client, Envelope("1", "Clock.sleep", R"(["300"])")),
            R"({"protocol":"jsonrpc","id":1,"body":{"result":"slept 300 ms"}})");
  // Only the lower bound is checked, so a slow machine cannot fail the test; a reply sent without
  // sleeping would.
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(300));
  EXPECT_EQ(Ask(*client, Envelope("2", "Clock.sleep", R"(["0"])")),
            R"({"protocol":"jsonrpc","id":2,"body":{"result":"slept 0 ms"}})");
}

TEST_F(DemoBackend, ASleepingCallHoldsUpNoOtherCall) {
  auto sleeper = Dial();
  auto other = Dial();
  ASSERT_TRUE(sleeper && other);
  // Far longer than the other calls take: they are answered while this one still sleeps.
  ASSERT_FALSE(sleeper->Send(Envelope("1", "Clock.sleep", R"(["20000"])")));
  EXPECT_EQ(Ask(*other, Envelope("2", "Echo.say", R"(["still","here"])")),
            R"({"protocol":"jsonrpc","id":2,"body":{"result":"still here"}})");
  // A second sleeper on its own connection shows that the backend copes with more than one
  // sleeping call at a time.
  auto third = Dial();
  ASSERT_TRUE(third);
  ASSERT_FALSE(third->Send(Envelope("3", "Clock.sleep", R"(["20000"])")));
  EXPECT_EQ(Ask(*other, Envelope("4", "Math.add", R"(["2","40"])")),
            R"({"protocol":"jsonrpc","id":4,"body":{"result":"42"}})")
      << "two sleeping calls hold up no third";
  // A zero wait only looks for what has already come. Call 1 has most of its 20 s left, so a reply
  // to it here would mean the sleep ended early.
  EXPECT_TRUE(sleeper->Read(Millis(0)).TimedOut) << "the sleep is not cut short";
}

TEST_F(DemoBackend, SleepRefusesAnythingButOneNumberOfMillisecondsInRange) {
  auto client = Dial();
  ASSERT_TRUE(client);
  // Covers no parameter, text, empty text, a value below zero, one past 60000, a fraction, two
  // numbers, and a number too large for 32 bits.
  const std::vector<std::string> params = {"[]",           R"(["x"])",          R"([""])",
                                           R"(["-1"])",    R"(["60001"])",      R"(["1.5"])",
                                           R"(["1","2"])", R"(["99999999999"])"};
  for (const std::string& p : params) {
    std::string reply = Ask(*client, Envelope("1", "Clock.sleep", p));
    // Only the error part is searched for, but the pattern includes the message's closing quote,
    // so extra text after "milliseconds" would fail too.
    EXPECT_NE(
        reply.find(
            R"("error":{"code":-32000,"message":"rpc error: code = InvalidArgument desc = params must be one number of milliseconds")"),
        std::string::npos)
        << p << ": " << reply;
  }
}

}  // namespace
