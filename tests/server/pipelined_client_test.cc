// A client with several messages in flight, over real loopback connections with fake handlers
// that answer from threads of their own and out of order.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/server/ws_fixture.h"
#include "tests/support/ws_client.h"

namespace servertest {
namespace {

using testsupport::WsClient;

server::Options InFlight(int64_t slots) {
  server::Options options = TestOptions();
  options.MaxInFlight = slots;
  return options;
}

std::string Slow(size_t id, int ms) {
  return R"({"protocol":"slow","id":)" + std::to_string(id) + R"(,"body":)" + std::to_string(ms) +
         "}";
}

// Replies until `count` or until the connection ends.
std::vector<std::string> Replies(WsClient& client, size_t count) {
  std::vector<std::string> replies;
  while (replies.size() < count) {
    testsupport::WsRead read = client.Read(std::chrono::milliseconds(10000));
    if (!read.Message) break;
    replies.push_back(read.Message->Payload);
  }
  return replies;
}

TEST(PipelinedTest, ManyOutOfOrderAnswersGoOutInMessageOrder) {
  WsServer ws(InFlight(16));
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Dial(ws));
  std::vector<std::string> sent;
  for (size_t i = 0; i < 200; ++i) sent.push_back(Slow(i, static_cast<int>((i * 7) % 13)));
  // The replies, a few kilobytes, wait in the socket buffers until they are read.
  for (auto& client : clients) {
    ASSERT_TRUE(client);
    for (const std::string& message : sent) ASSERT_FALSE(client->Send(message));
  }
  for (auto& client : clients) EXPECT_EQ(Replies(*client, sent.size()), sent);
  for (auto& client : clients) EXPECT_TRUE(client->Read(std::chrono::milliseconds(100)).TimedOut);
}

// Each client's bucket is its own; the refusals, ready at once, wait behind the slow answers
// before them. The rate is so low that nothing is refilled during the test.
TEST(PipelinedTest, MessagesOverTheRateAreRefusedInTheirPlace) {
  server::Options options = InFlight(8);
  options.MessageRate = {0.001, 20};
  WsServer ws(options);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Dial(ws));
  std::vector<std::string> expected;
  for (size_t i = 0; i < 50; ++i) {
    expected.push_back(i < 20 ? Slow(i, static_cast<int>((i * 7) % 13))
                              : R"({"protocol":"slow","id":)" + std::to_string(i) +
                                    R"(,"error":{"code":-32000,"message":"rpc error: code = )"
                                    R"(ResourceExhausted desc = rate limit exceeded","data":)"
                                    R"({"code":8,"message":"rate limit exceeded"}},"body":null})");
  }
  for (auto& client : clients) {
    ASSERT_TRUE(client);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_FALSE(client->Send(Slow(i, static_cast<int>((i * 7) % 13))));
    }
  }
  for (auto& client : clients) EXPECT_EQ(Replies(*client, expected.size()), expected);
  // A protocol that is not registered still ends the client, limit or not.
  ASSERT_FALSE(clients[0]->Send(R"({"protocol":"nothing","id":1,"body":1})"));
  EXPECT_FALSE(clients[0]->Read(std::chrono::milliseconds(5000)).Message);
  EXPECT_TRUE(ws.events.WaitDisconnects(1));
}

// Every failure that ends the client comes after the replies to the messages before it.
TEST(PipelinedTest, AnEndingMessageWaitsForTheRepliesBeforeIt) {
  const std::vector<std::string> endings = {
      R"({"protocol":"throw","id":9,"body":1})",
      R"({"protocol":"nothing","id":9,"body":1})",
      R"({"protocol":"slow","id":9})",
  };
  for (const std::string& ending : endings) {
    WsServer ws(InFlight(4));
    auto client = Dial(ws);
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->Send(Slow(1, 200)));
    ASSERT_FALSE(client->Send(R"({"protocol":"error","id":2,"body":1})"));
    ASSERT_FALSE(client->Send(Slow(3, 0)));
    ASSERT_FALSE(client->Send(ending));
    (void)client->Send(Slow(4, 0));
    std::vector<std::string> replies = Replies(*client, 4);
    ASSERT_EQ(replies.size(), 3u) << ending;
    EXPECT_EQ(replies[0], Slow(1, 200));
    EXPECT_EQ(replies[1].substr(0, 32), R"({"protocol":"error","id":2,"erro)");
    EXPECT_EQ(replies[2], Slow(3, 0));
    EXPECT_TRUE(ws.events.WaitDisconnects(1)) << ending;
    EXPECT_EQ(ws.events.Disconnects().size(), 1u);
    EXPECT_TRUE(ws.events.Errors().empty());
  }
}

TEST(PipelinedTest, DisconnectFromAnotherTaskWithCallsPending) {
  WsServer ws(InFlight(4));
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_TRUE(ws.events.WaitConnects(1));
  for (size_t i = 0; i < 6; ++i) ASSERT_FALSE(client->Send(Slow(i, 300)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string id = ws.events.Connects()[0];
  std::thread other([&] { EXPECT_FALSE(ws.Server().Disconnect(id)); });
  other.join();
  testsupport::WsRead read = client->Read();
  EXPECT_FALSE(read.Message);
  EXPECT_FALSE(read.TimedOut);
  // The answers that come afterwards find the client gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ws.events.Disconnects(), std::vector<std::string>{id});
  EXPECT_FALSE(ws.Server().IsConnected(id));
}

}  // namespace
}  // namespace servertest
