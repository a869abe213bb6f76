// Replies whose answer comes on another thread, as a backend's does: that thread may write the
// reply itself while the connection's executor sleeps. Order, whole frames, pings, going away and
// closing must hold as for a reply the executor writes (a reply the socket does not take at once:
// BlockedReplyTest in client_test.cc). These cases also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/server/ws_fixture.h"
#include "tests/support/ws_client.h"

namespace servertest {
namespace {

using testsupport::EncodeFrame;
using testsupport::RawConn;
using testsupport::WsRead;

constexpr int64_t kMs = 1'000'000;

std::string Echo(int id) {
  return R"({"protocol":"echo-elsewhere","id":)" + std::to_string(id) + R"(,"body":[)" +
         std::to_string(id) + "]}";
}

struct TypeCase {
  const char* name;
  bool binary;
};

class LentReplyTypeTest : public testing::TestWithParam<TypeCase> {};

TEST_P(LentReplyTypeTest, EachReplyComesWholeAndInOrder) {
  server::Options options = TestOptions();
  options.BinaryMessage = GetParam().binary;
  WsServer ws(options);
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  for (int id = 1; id <= 300; ++id) {
    ASSERT_FALSE(client->Send(Echo(id)));
    WsRead read = client->Read();
    ASSERT_TRUE(read.Message) << id << ": " << read.Error;
    EXPECT_EQ(read.Message->Payload, Echo(id));
    EXPECT_EQ(read.Message->Binary, GetParam().binary);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, LentReplyTypeTest,
                         testing::Values(TypeCase{"Text", false}, TypeCase{"Binary", true}),
                         [](const testing::TestParamInfo<TypeCase>& info) {
                           return info.param.name;
                         });

// Messages that arrive together are read one after another from what is buffered, with no new
// bytes to wake the connection: each reply must still lead to the next message.
TEST(LentReplyTest, MessagesSentTogetherAreAllAnswered) {
  WsServer ws(TestOptions());
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  std::string together;
  for (int id = 1; id <= 5; ++id) together += EncodeFrame(1, Echo(id));
  ASSERT_FALSE(conn->Write(together));
  for (int id = 1; id <= 5; ++id) {
    std::optional<testsupport::Frame> frame = conn->ReadFrame();
    ASSERT_TRUE(frame) << id;
    EXPECT_EQ(frame->Payload, Echo(id));
  }
}

// Pings every millisecond race the replies written on the handler's thread: no frame may be
// torn, and every reply comes in order, on every connection.
TEST(LentReplyTest, PingsRacingRepliesNeverTearAFrame) {
  server::Options options = TestOptions();
  options.PingPeriod = 1 * kMs;
  WsServer ws(options);
  std::vector<std::thread> peers;
  std::vector<std::string> failures(3);
  for (size_t peer = 0; peer < failures.size(); ++peer) {
    peers.emplace_back([&ws, &failure = failures[peer]] {
      auto [conn, err] = RawConn::Dial(ws.Port());
      if (err || conn->Upgrade().substr(0, 12) != "HTTP/1.1 101") {
        failure = "no connection";
        return;
      }
      for (int id = 1; id <= 300; ++id) {
        if (conn->Write(EncodeFrame(1, Echo(id)))) {
          failure = "write " + std::to_string(id);
          return;
        }
        // Pings come in between; the reply is the next data frame.
        for (int frames = 0;; ++frames) {
          std::optional<testsupport::Frame> frame = conn->ReadFrame();
          if (!frame || !frame->Fin || frames > 1000) {
            failure = "no whole frame for " + std::to_string(id);
            return;
          }
          if (frame->Opcode == 9 && frame->Payload.empty()) continue;
          if (frame->Opcode != 1 || frame->Payload != Echo(id)) {
            failure = "reply " + std::to_string(id) + ": " + frame->Payload.substr(0, 80);
            return;
          }
          break;
        }
      }
    });
  }
  for (std::thread& peer : peers) peer.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

// The last reply went out on the handler's thread and the client has sent nothing since: told
// to go away, it is idle and goes at once instead of when it next sends.
TEST(LentReplyTest, AnIdleClientWhoseReplyWentOutElsewhereGoesAwayAtOnce) {
  WsServer ws(TestOptions());
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Echo(1)));
  ASSERT_TRUE(client->Read().Message);
  ws.Server().Drain();
  WsRead read = client->Read(1000ms);
  EXPECT_FALSE(read.Message);
  EXPECT_EQ(read.CloseCode, 1001) << read.Error;
  EXPECT_TRUE(Eventually([&] { return ws.Server().ClientCount() == 0; }));
}

TEST(LentReplyTest, AClientDisconnectedAfterAReplyWentOutElsewhereEnds) {
  WsServer ws(TestOptions());
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(EncodeFrame(1, Echo(1))));
  ASSERT_TRUE(conn->ReadFrame());
  ASSERT_TRUE(ws.events.WaitConnects(1));
  EXPECT_FALSE(ws.Server().Disconnect(ws.events.Connects()[0]));
  EXPECT_TRUE(ws.events.WaitDisconnects(1, 2000ms));
  EXPECT_TRUE(conn->ReadToClose(2000ms).has_value());
}

}  // namespace
}  // namespace servertest
