// Replies whose answer comes on another thread, as a backend's does: that thread may write the
// reply itself while the connection's executor sleeps. Order, whole frames, pings, the write
// deadline, going away and closing must hold as for a reply the executor writes. These cases
// also run under ThreadSanitizer.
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
using testsupport::WsClient;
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

// The peer does not read, so the socket takes only part of the reply: the connection writes the
// rest, and pings that fall due meanwhile follow it as whole frames.
TEST(LentReplyTest, ARestTheSocketDidNotTakeIsFinishedWithPingsBehindIt) {
  server::Options options = TestOptions();
  options.PingPeriod = 5 * kMs;
  const std::string result = "\"" + std::string(32 << 20, 'q') + "\"";
  WsServer ws(options, result);
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(EncodeFrame(1, R"({"protocol":"fixed-elsewhere","id":7,"body":1})")));
  std::this_thread::sleep_for(300ms);
  bool replied = false;
  int pingsAfterReply = 0;
  // Pings go out while the reply is being made too: under a sanitizer that can be many.
  for (int i = 0; i < 5000 && pingsAfterReply < 2; ++i) {
    std::optional<testsupport::Frame> frame = conn->ReadFrame();
    ASSERT_TRUE(frame) << "frame " << i;
    ASSERT_TRUE(frame->Fin);
    if (frame->Opcode == 1) {
      ASSERT_FALSE(replied);
      replied = true;
      EXPECT_EQ(frame->Payload, R"({"protocol":"fixed-elsewhere","id":7,"body":)" + result + "}");
    } else {
      ASSERT_EQ(frame->Opcode, 9);
      if (replied) ++pingsAfterReply;
    }
  }
  EXPECT_TRUE(replied);
  EXPECT_EQ(pingsAfterReply, 2);
  EXPECT_TRUE(ws.events.Disconnects().empty());
}

TEST(LentReplyTest, ARestNotWrittenByTheWriteDeadlineDisconnectsOnce) {
  server::Options options = TestOptions();
  options.WriteTimeout = 200 * kMs;
  WsServer ws(options, "\"" + std::string(64 << 20, 'w') + "\"");
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(EncodeFrame(1, R"({"protocol":"fixed-elsewhere","id":1,"body":1})")));
  ASSERT_TRUE(ws.events.WaitDisconnects(1, 10000ms));
  // Nothing to wait for: a window in which a second disconnect would have been seen.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ws.events.Disconnects().size(), 1u);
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
