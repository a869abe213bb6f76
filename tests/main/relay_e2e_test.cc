// The real binary with a real backend process and WebSocket clients over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "tests/commons/config/test_env.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Ask;
using testsupport::Envelope;
using testsupport::FreePort;
using testsupport::Process;
using testsupport::Stream;
using testsupport::WsClient;
using Millis = std::chrono::milliseconds;

// Starts a fresh backend and gateway process for each test. The backend comes first because its
// port has to be written into the gateway's configuration. Members are destroyed in reverse order
// of declaration, so the process handle goes first, then the backend it talks to, then the
// directory that was handed to it.
class Gateway : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests use backend_ and
  // gateway_ without checking them again.
  void SetUp() override {
    backend_ = testsupport::TestBackend::Start();
    ASSERT_NE(backend_, nullptr);
    port_ = FreePort();
    gateway_ = testsupport::StartGateway(
        dir_.path(),
        testsupport::GatewayConfig(port_, testsupport::LoopbackBackend(backend_->Port())));
    ASSERT_TRUE(gateway_);
  }

  std::unique_ptr<WsClient> Dial() { return testsupport::DialGateway(port_); }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> gateway_;
};

TEST_F(Gateway, AnswersResultsAndEachErrorCode) {
  auto client = Dial();
  ASSERT_TRUE(client);
  struct Case {
    std::string request;
    std::string reply;
  };
  // Replies are compared as exact text. An identifier loses its whitespace but keeps its number
  // spelling, so 2.50 stays 2.50, and an absent one comes back as null. Keys match whatever their
  // case, as the third row shows. A backend status becomes -32000 with the original code and
  // message under data, while bad params or a method without a dot give -32700 and no data.
  const std::vector<Case> cases = {
      {Envelope("1", "Test.echo", R"(["a","b"])"),
       R"({"protocol":"jsonrpc","id":1,"body":{"result":"a,b"}})"},
      {Envelope(R"( {"k" : [1, 2.50]} )", "Test.empty"),
       R"({"protocol":"jsonrpc","id":{"k":[1,2.50]},"body":{}})"},
      {R"({"Protocol":"jsonrpc","BODY":{"METHOD":"Test.echo","Params":["<&>"]}})",
       R"({"protocol":"jsonrpc","id":null,"body":{"result":"\u003c\u0026\u003e"}})"},
      {Envelope("2", "Test.status", R"(["7","nope"])"),
       R"({"protocol":"jsonrpc","id":2,"error":{"code":-32000,"message":"rpc error: code = PermissionDenied desc = nope","data":{"code":7,"message":"nope"}},"body":null})"},
      {Envelope("3", "Test.echo", "[1]"),
       R"({"protocol":"jsonrpc","id":3,"error":{"code":-32700,"message":"json: cannot unmarshal number into string in \"params\" at offset 32"},"body":null})"},
      {Envelope("4", "nodot"),
       R"({"protocol":"jsonrpc","id":4,"error":{"code":-32700,"message":"method \"nodot\" is not of the form Target.method"},"body":null})"},
  };
  // One connection serves all the rows, so the last two also show that an error reply leaves the
  // client usable.
  for (const Case& c : cases) EXPECT_EQ(Ask(*client, c.request), c.reply) << c.request;
  EXPECT_TRUE(gateway_->WaitForLine(Stream::Stderr, "Client have been connected", Millis(1000)));
}

TEST_F(Gateway, RepliesInOrderWithASlowCallFirst) {
  auto client = Dial();
  ASSERT_TRUE(client);
  // Send returns an error that is falsy on success. All three requests go out before the first
  // read, so the two quick ones are already waiting while the first sleeps for 300 ms.
  ASSERT_FALSE(client->Send(Envelope("1", "Test.sleep", R"(["300"])")));
  ASSERT_FALSE(client->Send(Envelope("2", "Test.echo", R"(["fast"])")));
  ASSERT_FALSE(client->Send(Envelope("3", "Test.empty")));
  std::vector<std::string> replies;
  for (int i = 0; i < 3; ++i) {
    testsupport::WsRead read = client->Read(Millis(10000));
    // Fatal, because the comparisons below index three replies and must not run with fewer.
    ASSERT_TRUE(read.Message) << read.Error;
    replies.push_back(read.Message->Payload);
  }
  EXPECT_EQ(replies[0], R"({"protocol":"jsonrpc","id":1,"body":{"result":"slept"}})");
  EXPECT_EQ(replies[1], R"({"protocol":"jsonrpc","id":2,"body":{"result":"fast"}})");
  EXPECT_EQ(replies[2], R"({"protocol":"jsonrpc","id":3,"body":{}})");
}

TEST_F(Gateway, ASlowClientDoesNotHoldUpOthers) {
  auto slow = Dial();
  auto quick = Dial();
  ASSERT_TRUE(slow && quick);
  ASSERT_FALSE(slow->Send(Envelope("1", "Test.sleep", R"(["2000"])")));
  // Gives the sleeping call time to get under way, so that the quick request really arrives while
  // it is pending.
  std::this_thread::sleep_for(Millis(50));
  EXPECT_EQ(Ask(*quick, Envelope("9", "Test.echo", R"(["q"])")),
            R"({"protocol":"jsonrpc","id":9,"body":{"result":"q"}})");
  // About 50 ms and one round trip have passed of the 2000 ms sleep, so a short read has to time
  // out. A reply already here would mean the quick client had been queued behind the slow call.
  EXPECT_TRUE(slow->Read(Millis(1)).TimedOut)
      << "the quick client was answered only after the slow one";
  testsupport::WsRead read = slow->Read(Millis(10000));
  ASSERT_TRUE(read.Message);
  EXPECT_EQ(read.Message->Payload, R"({"protocol":"jsonrpc","id":1,"body":{"result":"slept"}})");
}

TEST_F(Gateway, BackendDownThenUpWithoutRestart) {
  auto client = Dial();
  ASSERT_TRUE(client);
  // A successful call first, so that the later failures come from stopping the backend and not
  // from a gateway that never reached it.
  ASSERT_EQ(Ask(*client, Envelope("1", "Test.echo", R"(["up"])")),
            R"({"protocol":"jsonrpc","id":1,"body":{"result":"up"}})");
  backend_->Stop();
  const std::string unavailable =
      R"({"protocol":"jsonrpc","id":2,"error":{"code":-32000,"message":"rpc error: code = Unavailable desc = grpc: the connection is unavailable","data":{"code":14,"message":"grpc: the connection is unavailable"}},"body":null})";
  std::string reply;
  // The gateway may take a moment to notice the loss, so other replies are tolerated until the
  // exact one appears, with at most 50 pauses of 100 ms.
  for (int i = 0; i < 50 && reply != unavailable; ++i) {
    reply = Ask(*client, Envelope("2", "Test.echo", R"(["down"])"));
    if (reply != unavailable) std::this_thread::sleep_for(Millis(100));
  }
  EXPECT_EQ(reply, unavailable);

  ASSERT_TRUE(backend_->Restart());
  const std::string back = R"({"protocol":"jsonrpc","id":3,"body":{"result":"back"}})";
  // Here reply still holds the unavailable text, so the loop starts with a call. The same client
  // and gateway process are used throughout, and recovery may take up to 100 pauses of 200 ms.
  for (int i = 0; i < 100 && reply != back; ++i) {
    reply = Ask(*client, Envelope("3", "Test.echo", R"(["back"])"));
    if (reply != back) std::this_thread::sleep_for(Millis(200));
  }
  EXPECT_EQ(reply, back);
}

// A binary message may carry any bytes in its identifier, but the text message that answers it
// must be UTF-8: Beast, like browsers, fails the connection on one that is not. Each invalid
// sequence comes back as one U+FFFD and the rest of the identifier as it was sent; the next
// message is answered as well.
TEST_F(Gateway, TextRepliesAreUTF8WhateverTheIdentifierHolds) {
  struct Case {
    const char* name;
    std::string id;
    std::string echoed;
  };
  const std::vector<Case> cases = {
      {"invalid byte",
       "\"a\xff"
       "b\"",
       R"("a\ufffdb")"},
      {"truncated sequence", "\"\xe2\x82\"", R"("\ufffd")"},
      {"overlong", "\"\xc0\xaf\"", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "{\"k\":\"\xed\xa0\x80\"}", R"({"k":"\ufffd\ufffd\ufffd"})"},
      {"valid multibyte kept", "[ \"\xc3\xa9\xf0\x9f\x98\x80\" ]",
       "[\"\xc3\xa9\xf0\x9f\x98\x80\"]"},
      {"valid beside invalid", "\"\xe6\x97\xa5\xf5<\"", "\"\xe6\x97\xa5\\ufffd\\u003c\""},
  };
  auto client = Dial();
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument sends the request as binary, yet the reply is expected as text.
    ASSERT_FALSE(client->Send(Envelope(c.id, "Test.echo", R"(["x"])"), true));
    testsupport::WsRead read = client->Read(Millis(10000));
    ASSERT_TRUE(read.Message) << read.Error;
    EXPECT_FALSE(read.Message->Binary);
    EXPECT_TRUE(json::ValidUTF8(read.Message->Payload));
    EXPECT_EQ(read.Message->Payload, testsupport::Result(c.echoed, R"({"result":"x"})"));
  }
  EXPECT_EQ(Ask(*client, Envelope("2", "Test.echo", R"(["after"])")),
            R"({"protocol":"jsonrpc","id":2,"body":{"result":"after"}})");
}

// Binary replies are not text: they keep the identifier's bytes as they came.
TEST(GatewayBinaryReplies, KeepTheIdentifiersBytes) {
  // Built by hand instead of with the fixture, because the binary setting has to be passed when
  // the process starts.
  testenv::TempDir dir;
  auto backend = testsupport::TestBackend::Start();
  ASSERT_NE(backend, nullptr);
  const uint16_t port = FreePort();
  auto gateway = testsupport::StartGateway(
      dir.path(), testsupport::GatewayConfig(port, testsupport::LoopbackBackend(backend->Port())),
      {"CONFIGURATOR_WEBSOCKET_USEBINARYMESSAGE=true"});
  ASSERT_TRUE(gateway);
  auto client = testsupport::DialGateway(port);
  ASSERT_TRUE(client);
  // Holds a lone ff and the unfinished sequence e2 82, both of which a text reply would replace.
  const std::string id = "\"a\xff\xe2\x82\"";
  ASSERT_FALSE(client->Send(Envelope(id, "Test.echo", R"(["x"])"), true));
  testsupport::WsRead read = client->Read(Millis(10000));
  ASSERT_TRUE(read.Message) << read.Error;
  EXPECT_TRUE(read.Message->Binary);
  EXPECT_EQ(read.Message->Payload, testsupport::Result(id, R"({"result":"x"})"));
}

TEST_F(Gateway, UndispatchableMessagesCloseWithoutReply) {
  // In order: a protocol name in the wrong case, an unknown one, a missing body, and text that is
  // not JSON. Keys ignore case, but the protocol's value does not. Each message ends its
  // connection, so each gets a new client.
  for (const std::string& message :
       {std::string(R"({"protocol":"JSONRPC","id":1,"body":{"method":"Test.echo"}})"),
        std::string(R"({"protocol":"other","id":1,"body":{}})"),
        std::string(R"({"protocol":"jsonrpc","id":1})"), std::string("not json")}) {
    auto client = Dial();
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->Send(message));
    testsupport::WsRead read = client->Read(Millis(5000));
    EXPECT_FALSE(read.Message) << message << " got " << read.Message->Payload;
    // No message and no timeout together mean that the connection ended, rather than the gateway
    // staying silent for 5 s.
    EXPECT_FALSE(read.TimedOut) << message;
  }
  EXPECT_TRUE(gateway_->WaitForLine(Stream::Stderr, "Client have been disconnected", Millis(1000)));
}

}  // namespace
