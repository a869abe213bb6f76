// Clients told to go away: at once when idle, after their replies when busy, and at once
// whatever is in flight when closed outright; with one message at a time and with several in
// flight. These cases also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include "tests/server/ws_fixture.h"
#include "tests/support/ws_client.h"

namespace servertest {
namespace {

using testsupport::EncodeFrame;
using testsupport::RawConn;
using testsupport::WsClient;
using testsupport::WsRead;

constexpr const char* kSlow = R"({"protocol":"slow","id":1,"body":500})";
constexpr const char* kSlowReply = R"({"protocol":"slow","id":1,"body":500})";

// Run with one message at a time (1) and with several in flight.
class DrainTest : public testing::TestWithParam<int64_t> {
 protected:
  server::Options Options() {
    server::Options options = TestOptions();
    options.MaxInFlight = GetParam();
    return options;
  }
};

// A client the server has registered: it has had one reply.
std::unique_ptr<WsClient> DialRegistered(WsServer& ws) {
  auto client = Dial(ws);
  if (!client) return nullptr;
  EXPECT_FALSE(client->Send(R"({"protocol":"echo","id":0,"body":0})"));
  EXPECT_TRUE(client->Read().Message);
  return client;
}

TEST_P(DrainTest, IdleClientsGoAwayAtOnceAndLeaveTheRegistry) {
  WsServer ws(Options());
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(DialRegistered(ws));
  ASSERT_EQ(ws.Server().ClientCount(), 3u);
  ws.Server().Drain();
  for (auto& client : clients) {
    WsRead read = client->Read(1000ms);
    EXPECT_FALSE(read.Message);
    EXPECT_EQ(read.CloseCode, 1001) << read.Error;
  }
  EXPECT_TRUE(ws.events.WaitDisconnects(3));
  EXPECT_TRUE(Eventually([&] { return ws.Server().ClientCount() == 0; }));
  EXPECT_TRUE(ws.events.Errors().empty()) << "the peers answered with 1001, which is expected";
}

TEST_P(DrainTest, ABusyClientGetsItsReplyFirst) {
  WsServer ws(Options());
  auto busy = DialRegistered(ws);
  auto idle = DialRegistered(ws);
  ASSERT_FALSE(busy->Send(kSlow));
  ASSERT_TRUE(ws.Slow().WaitHanded(1)) << "the slow call is under way before the drain";
  ws.Server().Drain();
  EXPECT_EQ(idle->Read(1000ms).CloseCode, 1001);
  EXPECT_TRUE(Eventually([&] { return ws.Server().ClientCount() == 1; }))
      << "the idle client goes, the busy one stays while its call runs";
  WsRead reply = busy->Read(5000ms);
  ASSERT_TRUE(reply.Message) << reply.Error;
  EXPECT_EQ(reply.Message->Payload, kSlowReply);
  EXPECT_EQ(busy->Read(1000ms).CloseCode, 1001);
  EXPECT_TRUE(Eventually([&] { return ws.Server().ClientCount() == 0; }));
}

TEST_P(DrainTest, AClientThatRegistersDuringTheDrainGoesAwayAtOnce) {
  WsServer ws(Options());
  ws.Server().Drain();
  auto late = Dial(ws);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Read(1000ms).CloseCode, 1001);
  EXPECT_TRUE(ws.events.WaitDisconnects(1));
}

TEST_P(DrainTest, CloseAllDoesNotWaitForReplies) {
  WsServer ws(Options());
  auto busy = DialRegistered(ws);
  ASSERT_FALSE(busy->Send(kSlow));
  ASSERT_TRUE(ws.Slow().WaitHanded(1));
  ws.Server().Drain();
  ws.Server().CloseAll();
  WsRead read = busy->Read(400ms);
  EXPECT_FALSE(read.Message) << "closed before the reply";
  EXPECT_EQ(read.CloseCode, 1001) << read.Error;
  // The call still ends; its reply finds the connection closing and the client goes.
  EXPECT_TRUE(ws.events.WaitDisconnects(1));
}

// A raw peer sees the close frame, then what becomes of what it sends afterwards and of its
// silence.
TEST_P(DrainTest, AfterOurCloseFrameMessagesGoUnansweredAndASilentPeerIsCutOff) {
  WsServer ws(Options());
  auto [conn, err] = RawConn::Dial(ws.Port());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(conn->Upgrade().substr(0, 12), "HTTP/1.1 101");
  ASSERT_TRUE(ws.events.WaitConnects(1));
  ws.Server().Drain();
  std::optional<testsupport::Frame> close = conn->ReadFrame(1000ms);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Opcode, 8);
  EXPECT_EQ(close->CloseCode(), 1001);
  ASSERT_FALSE(conn->Write(EncodeFrame(1, R"({"protocol":"echo","id":2,"body":2})")));
  std::optional<std::string> rest = conn->ReadToClose(3000ms);
  ASSERT_TRUE(rest) << "a peer that never answers the close frame is cut off";
  EXPECT_EQ(*rest, "") << "nothing follows the close frame";
  EXPECT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_EQ(ws.Server().ClientCount(), 0u);
}

TEST_P(DrainTest, EveryReplyOwedComesBeforeGoingAway) {
  WsServer ws(Options());
  auto busy = DialRegistered(ws);
  for (int ms : {300, 200, 100}) {
    ASSERT_FALSE(busy->Send(R"({"protocol":"slow","id":)" + std::to_string(ms) + R"(,"body":)" +
                            std::to_string(ms) + "}"));
  }
  // One at a time, only the first message is read; the others wait unread behind it and go
  // unanswered once the close frame is out. With several in flight, all three are read and owed.
  const std::vector<std::string> owed = GetParam() > 1
                                            ? std::vector<std::string>{"300", "200", "100"}
                                            : std::vector<std::string>{"300"};
  ASSERT_TRUE(ws.Slow().WaitHanded(owed.size()));
  ws.Server().Drain();
  for (const std::string& ms : owed) {
    WsRead reply = busy->Read(5000ms);
    ASSERT_TRUE(reply.Message) << ms << ": " << reply.Error;
    EXPECT_EQ(reply.Message->Payload,
              R"({"protocol":"slow","id":)" + ms + R"(,"body":)" + ms + "}");
  }
  WsRead last = busy->Read(2000ms);
  EXPECT_FALSE(last.Message) << last.Message->Payload;
  EXPECT_EQ(last.CloseCode, 1001) << last.Error;
}

TEST_P(DrainTest, WithoutADrainNothingGoesAway) {
  WsServer ws(Options());
  auto client = DialRegistered(ws);
  EXPECT_TRUE(client->Read(300ms).TimedOut);
  EXPECT_EQ(ws.Server().ClientCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Loops, DrainTest, testing::Values(1, 8), [](const auto& info) {
  return info.param > 1 ? "Pipelined" : "OneAtATime";
});

}  // namespace
}  // namespace servertest
