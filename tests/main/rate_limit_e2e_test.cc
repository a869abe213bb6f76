// limits.MessagesPerSecond and limits.MessageBurst at the real binary, without timing: the rate is
// so low that no message is refilled during a test, so a burst sent in one write is answered
// the same way however fast the gateway reads it.
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/admin_gateway.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/scrape.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"
#include "tests/support/ws_frames.h"

namespace {

using testsupport::Ask;
using testsupport::Envelope;
using testsupport::RawConn;
using testsupport::Result;
using Millis = std::chrono::milliseconds;

std::string RateLimited(int id) {
  return R"({"protocol":"jsonrpc","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32000,"message":"rpc error: code = ResourceExhausted desc = rate limit exceeded","data":{"code":8,"message":"rate limit exceeded"}},"body":null})";
}

// The tags of Test.holding's reply {"result":"a,b,…"}.
std::set<std::string> HeldTags(const std::string& reply) {
  const std::string head = R"({"protocol":"jsonrpc","id":1,"body":{"result":")";
  std::set<std::string> tags;
  if (reply.rfind(head, 0) != 0 || reply.size() < head.size() + 3)
    return {"not a result: " + reply};
  std::stringstream list(reply.substr(head.size(), reply.size() - head.size() - 3));
  for (std::string tag; std::getline(list, tag, ',');) tags.insert(tag);
  return tags;
}

class MessageRate : public ::testing::Test {
 protected:
  // The gateway with `limits` and `websocket` as the members of those sections.
  void Start(const std::string& limits, const std::string& websocket) {
    testsupport::AdminGateway started = testsupport::StartAdminGateway(
        dir_.path(), "", R"(,"limits":{)" + limits + R"(},"websocket":{)" + websocket + "}");
    backend_ = std::move(started.backend);
    port_ = started.port;
    adminPort_ = started.adminPort;
    gateway_ = std::move(started.gateway);
    ASSERT_TRUE(gateway_);
    ASSERT_TRUE(testsupport::DialGateway(port_)) << "the gateway does not listen";
  }

  double RateLimitedTotal() {
    return testsupport::Sample(testsupport::HttpOnce(adminPort_, "GET", "/metrics").body,
                               "kolvanta_rate_limited_total");
  }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  uint16_t adminPort_ = 0;
  std::unique_ptr<testsupport::Process> gateway_;
};

TEST_F(MessageRate, ABurstInOneWriteIsAnsweredUpToTheBurstThenRefusedInOrder) {
  constexpr int kSent = 6;
  struct Case {
    std::string name;
    std::string limits;
    std::string websocket;
    int answered;  // by the backend, the first ones; the rest are refused
  };
  const std::vector<Case> cases = {
      {"unset: every message is handled", "", "", kSent},
      {"a burst of 4", R"("MessagesPerSecond":0.001,"MessageBurst":4)", "", 4},
      {"the burst defaults to the rate, rounded up", R"("MessagesPerSecond":0.001)", "", 1},
      // The handled calls take a while, so the refusals are ready first: they still wait their
      // turn in the ordered replies.
      {"several in flight", R"("MessagesPerSecond":0.001,"MessageBurst":3)", R"("MaxInFlight":8)",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start(c.limits, c.websocket));
    auto [conn, err] = RawConn::Dial(port_);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(conn->Upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
    std::string burst;
    std::vector<std::string> expected;
    for (int i = 1; i <= kSent; ++i) {
      burst += testsupport::EncodeFrame(
          0x1, Envelope(i, "Test.hold", R"(["100","m)" + std::to_string(i) + R"("])"));
      expected.push_back(i <= c.answered ? Result(std::to_string(i), R"({"result":"held"})")
                                         : RateLimited(i));
    }
    ASSERT_FALSE(conn->Write(burst));
    std::vector<std::string> replies;
    for (int i = 0; i < kSent; ++i) {
      std::optional<testsupport::Frame> frame = conn->ReadFrame(Millis(10000));
      if (!frame) break;
      replies.push_back(frame->Payload);
    }
    EXPECT_EQ(replies, expected);
    // One more once nothing is owed, which no reply ahead of it carries along.
    const bool limited = c.answered < kSent;
    ASSERT_FALSE(conn->Write(
        testsupport::EncodeFrame(0x1, Envelope(kSent + 1, "Test.echo", R"(["late"])"))));
    std::optional<testsupport::Frame> late = conn->ReadFrame(Millis(10000));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->Payload, limited ? RateLimited(kSent + 1)
                                     : Result(std::to_string(kSent + 1), R"({"result":"late"})"));

    // The refused messages never reached the backend; another connection has a bucket of its own.
    // Calls in flight together may reach the backend in any order.
    std::set<std::string> held;
    for (int i = 1; i <= c.answered; ++i) held.insert("m" + std::to_string(i));
    auto other = testsupport::DialGateway(port_);
    ASSERT_TRUE(other);
    EXPECT_EQ(HeldTags(Ask(*other, Envelope("1", "Test.holding"))), held);
    EXPECT_EQ(RateLimitedTotal(), limited ? kSent + 1 - c.answered : 0);
  }
}

}  // namespace
