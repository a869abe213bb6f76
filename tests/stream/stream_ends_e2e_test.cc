// How streams end besides their backend's end, at the real binary with a real backend: the
// client leaving in every way (also while one of its calls is at the backend), a drain, and the
// backend going away.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stream/stream_envelopes.h"
#include "tests/support/envelopes.h"
#include "tests/support/ws_frames.h"

namespace {

using streamtest::Failed;
using streamtest::Millis;
using streamtest::Open;
using streamtest::ResultOf;
using testsupport::Envelope;
using testsupport::RawConn;

class StreamEnds : public streamtest::StreamGateway {
 protected:
  std::unique_ptr<RawConn> Connect() {
    const std::string request = testsupport::UpgradeRequest("/ws");
    std::string head;
    std::unique_ptr<RawConn> conn = RawConn::DialAndSend(port_, request, head);
    if (!conn) {
      ADD_FAILURE() << "cannot connect to the gateway";
      return nullptr;
    }
    EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
    return conn;
  }

  static void Send(RawConn& conn, const std::string& message) {
    EXPECT_FALSE(conn.Write(testsupport::EncodeFrame(1, message)));
  }
};

// Whatever CancelOnDisconnect says (here unset), and whether the client was idle or had a call
// at the backend (which one at a time means nothing is read meanwhile), every stream of a client
// that leaves is cancelled at the backend at once.
TEST_F(StreamEnds, EveryWayOfLeavingCancelsTheStreamsAtTheBackend) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Way {
    std::string name;
    void (*leave)(RawConn&);
  };
  const std::vector<Way> ways = {
      {"close-frame",
       [](RawConn& conn) {
         EXPECT_FALSE(conn.Write(testsupport::EncodeFrame(8, testsupport::ClosePayload(1000))));
       }},
      {"going-away",
       [](RawConn& conn) {
         EXPECT_FALSE(conn.Write(testsupport::EncodeFrame(8, testsupport::ClosePayload(1001))));
       }},
      {"reset", [](RawConn& conn) { conn.Reset(); }},
      {"end-of-stream", [](RawConn& conn) { conn.ShutdownWrite(); }},
  };
  for (const Way& way : ways) {
    for (const bool busy : {false, true}) {
      const std::string tag = way.name + (busy ? "-busy" : "-idle");
      SCOPED_TRACE(tag);
      auto conn = Connect();
      ASSERT_TRUE(conn);
      Send(*conn, Open("1", "results", R"(["0","0","0","hold",")" + tag + R"(-a"])"));
      Send(*conn, Open("2", "results", R"(["0","0","0","hold",")" + tag + R"(-b"])"));
      ASSERT_TRUE(Reported("holding", tag + "-b"));
      if (busy) {
        Send(*conn, Envelope("3", "Test.hold", R"(["20000",")" + tag + R"(-call"])"));
        ASSERT_TRUE(Reported("holding", tag + "-call"));
      }
      way.leave(*conn);
      EXPECT_TRUE(Reported("cancelled", tag + "-a"));
      EXPECT_TRUE(Reported("cancelled", tag + "-b"));
    }
  }
}

// A client that stops reading stalls its stream until the write deadline ends the client, and
// with it the stream at the backend.
TEST_F(StreamEnds, TheWriteTimeoutEndsAClientThatDoesNotReadAndItsStream) {
  ASSERT_NO_FATAL_FAILURE(Start("", "", R"(,"websocket":{"WriteTimeout":1})"));
  auto conn = Connect();
  ASSERT_TRUE(conn);
  Send(*conn, Open("1", "results", R"(["5000","10240","0","hold","unread"])"));
  EXPECT_TRUE(Reported("cancelled", "unread"));
}

TEST_F(StreamEnds, ADrainEndsEveryStreamUnavailableThenTheRepliesOwedThen1001) {
  ASSERT_NO_FATAL_FAILURE(Start("", "", R"(,"shutdown":{"DrainTimeout":60})"));
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Open("1", "results", R"(["1","0","0","hold","drained"])")));
  EXPECT_EQ(Next(*client), ResultOf("1", "1"));
  ASSERT_TRUE(Reported("holding", "drained"));
  ASSERT_FALSE(client->Send(Envelope("2", "Test.hold", R"(["1500","owed"])")));
  ASSERT_TRUE(Reported("holding", "owed"));
  ASSERT_EQ(kill(gateway_->Pid(), SIGTERM), 0);
  EXPECT_EQ(Next(*client), Failed("1", "Unavailable", 14, "the gateway is draining"));
  EXPECT_TRUE(Reported("cancelled", "drained"));
  EXPECT_EQ(Next(*client), testsupport::Result("2", R"({"result":"held"})"));
  testsupport::WsRead last = client->Read(Millis(5000));
  EXPECT_FALSE(last.Message);
  EXPECT_EQ(last.CloseCode, 1001) << last.Error;
  EXPECT_EQ(gateway_->Wait(Millis(5000)), 0);
}

TEST_F(StreamEnds, ABackendThatGoesAwayEndsItsStreamsUnavailable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Open("1", "results", R"(["1","0","0","hold","killed"])")));
  EXPECT_EQ(Next(*client), ResultOf("1", "1"));
  ASSERT_TRUE(Reported("holding", "killed"));
  backend_->Stop();
  const std::string end = Next(*client);
  EXPECT_EQ(
      end.rfind(
          R"({"protocol":"stream","id":1,"error":{"code":-32000,"message":"rpc error: code = Unavailable desc = )",
          0),
      0u)
      << end;
  EXPECT_NE(end.find(R"("data":{"code":14,)"), std::string::npos) << end;
  // The client stays, and a stream opened now fails at once the same way.
  ASSERT_FALSE(client->Send(Open("2", "results", R"(["1"])")));
  const std::string refused = Next(*client);
  EXPECT_NE(refused.find(R"("data":{"code":14,)"), std::string::npos) << refused;
}

}  // namespace
