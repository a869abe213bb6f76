// Protocol "stream" at the real binary with a real backend: the results in order and each end,
// cancel, the id rules and the per-client limit, the interleaving with jsonrpc replies, the slow
// reader, the metrics, and the protocol left unknown while the section is unset.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stream/stream_envelopes.h"
#include "tests/support/admin_gateway.h"
#include "tests/support/envelopes.h"
#include "tests/support/scrape.h"

namespace {

using streamtest::Cancel;
using streamtest::Done;
using streamtest::Failed;
using streamtest::Millis;
using streamtest::Open;
using streamtest::ResultOf;
using testsupport::Envelope;
using testsupport::Result;
using testsupport::WsClient;

class Streams : public streamtest::StreamGateway {};

TEST_F(Streams, ResultsComeInTheBackendsOrderThenTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto client = Dial();
  ASSERT_TRUE(client);
  struct Case {
    std::string name;
    std::string id;
    std::string params;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"five then OK",
       "1",
       R"(["5"])",
       {ResultOf("1", "1"), ResultOf("1", "2"), ResultOf("1", "3"), ResultOf("1", "4"),
        ResultOf("1", "5"), Done("1")}},
      {"none then OK", R"("empty")", R"(["0"])", {Done(R"("empty")")}},
      {"two then a failure",
       "[2]",
       R"(["2","0","0","13"])",
       {ResultOf("[2]", "1"), ResultOf("[2]", "2"),
        Failed("[2]", "Internal", 13, "failed mid-stream")}},
      {"a failure at once",
       "3",
       R"(["0","0","0","7"])",
       {Failed("3", "PermissionDenied", 7, "failed mid-stream")}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(client->Send(Open(c.id, "results", c.params))) << c.name;
    for (const std::string& expected : c.expected) EXPECT_EQ(Next(*client), expected) << c.name;
  }
  // Nothing with their ids follows an end: the next message is the answer to a new call.
  EXPECT_EQ(testsupport::Ask(*client, Envelope(9, "Test.echo", R"(["after"])")),
            Result("9", R"({"result":"after"})"));
}

TEST_F(Streams, ABodyThatMakesNoCallIsAnsweredAsJsonrpcAnswersIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto client = Dial();
  ASSERT_TRUE(client);
  struct Case {
    std::string name;
    std::string message;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"params not strings",
       R"({"protocol":"stream","id":1,"body":{"method":"Test.results","params":[1]}})",
       R"({"protocol":"stream","id":1,"error":{"code":-32700,"message":"json: cannot unmarshal number into string in \"params\" at offset 35"},"body":null})"},
      {"no target", Open("2", "nodot").replace(Open("2", "nodot").find("Test."), 5, ""),
       R"({"protocol":"stream","id":2,"error":{"code":-32700,"message":"method \"nodot\" is not of the form Target.method"},"body":null})"},
      {"a method the backend lacks", Open("3", "nosuch"),
       Failed("3", "Unimplemented", 12, "unknown method nosuch")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(client->Send(c.message)) << c.name;
    EXPECT_EQ(Next(*client), c.reply) << c.name;
  }
}

TEST_F(Streams, ACancelEndsTheStreamDoneAndTheBackendSeesIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Open("7", "results", R"(["2","0","0","hold","cancel-me"])")));
  EXPECT_EQ(Next(*client), ResultOf("7", "1"));
  EXPECT_EQ(Next(*client), ResultOf("7", "2"));
  ASSERT_TRUE(Reported("holding", "cancel-me"));
  // A cancel for an id with nothing open is ignored, whitespace in the id or not.
  ASSERT_FALSE(client->Send(Cancel("8")));
  ASSERT_FALSE(client->Send(Cancel(" 7 ")));
  EXPECT_EQ(Next(*client), Done("7"));
  EXPECT_TRUE(Reported("cancelled", "cancel-me"));
  ASSERT_FALSE(client->Send(Cancel("7")));
  EXPECT_EQ(testsupport::Ask(*client, Envelope(1, "Test.echo", R"(["next"])")),
            Result("1", R"({"result":"next"})"));
}

TEST_F(Streams, AnOpenIdIsRefusedAgainAndTheOpenStreamGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Open(R"({"a": [1, 2]})", "results", R"(["0","0","0","hold","dup"])")));
  ASSERT_TRUE(Reported("holding", "dup"));
  // Known by the id's compact text.
  ASSERT_FALSE(client->Send(Open(R"({"a":[1,2]})", "results", R"(["1"])")));
  EXPECT_EQ(
      Next(*client),
      R"({"protocol":"stream","id":{"a":[1,2]},"error":{"code":-32600,"message":"stream id already open"},"body":null})");
  ASSERT_FALSE(client->Send(Cancel(R"({"a":[1,2]})")));
  EXPECT_EQ(Next(*client), Done(R"({"a":[1,2]})"));
  // Free again once its end is out.
  ASSERT_FALSE(client->Send(Open(R"({"a":[1,2]})", "results", R"(["1"])")));
  EXPECT_EQ(Next(*client), ResultOf(R"({"a":[1,2]})", "1"));
  EXPECT_EQ(Next(*client), Done(R"({"a":[1,2]})"));
}

TEST_F(Streams, OneStreamOverTheLimitIsRefusedWithoutABackendCall) {
  ASSERT_NO_FATAL_FAILURE(Start(R"(,"MaxPerClient":2)"));
  auto client = Dial();
  auto other = Dial();
  ASSERT_TRUE(client && other);
  ASSERT_FALSE(client->Send(Open("1", "results", R"(["0","0","0","hold","limit-1"])")));
  ASSERT_FALSE(client->Send(Open("2", "results", R"(["0","0","0","hold","limit-2"])")));
  ASSERT_TRUE(Reported("holding", "limit-2"));
  ASSERT_FALSE(client->Send(Open("3", "results", R"(["0","0","0","hold","limit-3"])")));
  EXPECT_EQ(Next(*client), Failed("3", "ResourceExhausted", 8, "too many open streams"));
  // The limit is the client's own.
  ASSERT_FALSE(other->Send(Open("1", "results", R"(["1"])")));
  EXPECT_EQ(Next(*other), ResultOf("1", "1"));
  EXPECT_EQ(Next(*other), Done("1"));
  // An ended stream frees its place.
  ASSERT_FALSE(client->Send(Cancel("1")));
  EXPECT_EQ(Next(*client), Done("1"));
  ASSERT_FALSE(client->Send(Open("4", "results", R"(["1"])")));
  EXPECT_EQ(Next(*client), ResultOf("4", "1"));
  EXPECT_EQ(Next(*client), Done("4"));
  auto holding = testsupport::BackendReports(backend_->Port()).Ask("holding");
  ASSERT_TRUE(holding);
  EXPECT_EQ(holding->find("limit-3"), std::string::npos) << *holding;
}

TEST_F(Streams, AStreamMessageOverTheRateIsRefusedAndDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(
      Start("", "", R"(,"limits":{"MessagesPerSecond":0.001,"MessageBurst":2})"));
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Open("1", "results", R"(["0","0","0","hold","rated-1"])")));
  ASSERT_TRUE(Reported("holding", "rated-1"));
  ASSERT_FALSE(client->Send(Open("2", "results", R"(["0","0","0","hold","rated-2"])")));
  ASSERT_TRUE(Reported("holding", "rated-2"));
  ASSERT_FALSE(client->Send(Open("3", "results", R"(["0","0","0","hold","rated-3"])")));
  EXPECT_EQ(Next(*client), Failed("3", "ResourceExhausted", 8, "rate limit exceeded"));
  // Under the id of an open stream the refusal is that stream's end, and the backend sees it.
  ASSERT_FALSE(client->Send(streamtest::Cancel("1")));
  EXPECT_EQ(Next(*client), Failed("1", "ResourceExhausted", 8, "rate limit exceeded"));
  EXPECT_TRUE(Reported("cancelled", "rated-1"));
  auto holding = testsupport::BackendReports(backend_->Port()).Ask("holding");
  ASSERT_TRUE(holding);
  EXPECT_EQ(holding->find("rated-3"), std::string::npos) << *holding;
}

TEST_F(Streams, TheTimeoutBoundsAStreamsWholeLife) {
  ASSERT_NO_FATAL_FAILURE(Start(R"(,"Timeout":1)", R"(,"CallTimeout":30)"));
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Open("1", "results", R"(["1","0","0","hold","timed"])")));
  EXPECT_EQ(Next(*client), ResultOf("1", "1"));
  EXPECT_EQ(Next(*client), Failed("1", "DeadlineExceeded", 4, "Deadline Exceeded"));
  EXPECT_TRUE(Reported("cancelled", "timed"));
}

TEST_F(Streams, AStreamCarriesTheMetadataOfTheClientsCalls) {
  ASSERT_NO_FATAL_FAILURE(Start("", R"(,"ForwardClientInfo":true)"));
  auto client = Dial();
  ASSERT_TRUE(client);
  const std::string call = testsupport::Ask(*client, Envelope(1, "Test.metadata"));
  ASSERT_FALSE(client->Send(Open("1", "metadata")));
  const std::string streamed = Next(*client);
  EXPECT_EQ(Next(*client), Done("1"));
  // The same lines, in a stream envelope instead of a reply.
  const std::string lines = call.substr(call.find(R"("result":)"));
  EXPECT_NE(lines.find("x-client-id="), std::string::npos) << call;
  EXPECT_EQ(streamed.substr(streamed.find(R"("result":)")), lines);
}

// The reading loop never waits for a stream, and a stream never waits for a reply; one at a
// time, the message after a call at the backend is read only once it has answered.
TEST_F(Streams, StreamEnvelopesInterleaveWithJsonrpcReplies) {
  for (const std::string inFlight : {"1", "4"}) {
    SCOPED_TRACE("MaxInFlight " + inFlight);
    ASSERT_NO_FATAL_FAILURE(Start("", "", R"(,"websocket":{"MaxInFlight":)" + inFlight + "}"));
    auto client = Dial();
    ASSERT_TRUE(client);
    // 20 results 100 ms apart; the call of 300 ms goes once the first has come.
    ASSERT_FALSE(client->Send(Open("7", "results", R"(["20","0","100"])")));
    EXPECT_EQ(Next(*client), ResultOf("7", "1"));
    ASSERT_FALSE(client->Send(Envelope(1, "Test.sleep", R"(["300"])")));
    std::vector<std::string> seen;
    while (seen.empty() || seen.back() != Done("7")) {
      std::string next = Next(*client);
      if (next.empty()) break;
      seen.push_back(next);
    }
    const auto reply = std::find(seen.begin(), seen.end(), Result("1", R"({"result":"slept"})"));
    ASSERT_NE(reply, seen.end());
    EXPECT_NE(reply, seen.begin()) << "results came while the call was at the backend";
    EXPECT_EQ(seen.size(), 21u);
    // A stream held open holds no call up.
    ASSERT_FALSE(
        client->Send(Open("8", "results", R"(["0","0","0","hold","h)" + inFlight + R"("])")));
    ASSERT_TRUE(Reported("holding", "h" + inFlight));
    EXPECT_EQ(testsupport::Ask(*client, Envelope(2, "Test.echo", R"(["free"])")),
              Result("2", R"({"result":"free"})"));
    gateway_.reset();
  }
}

TEST_F(Streams, WithSeveralInFlightAStreamOpensWhileACallIsAtTheBackend) {
  ASSERT_NO_FATAL_FAILURE(Start("", "", R"(,"websocket":{"MaxInFlight":2})"));
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Envelope(1, "Test.hold", R"(["3000","slow"])")));
  ASSERT_TRUE(Reported("holding", "slow"));
  // Streams take no place of MaxInFlight: with one call in flight, three streams open at once.
  for (const std::string id : {"a", "b", "c"}) {
    ASSERT_FALSE(client->Send(Open('"' + id + '"', "results", R"(["1"])")));
  }
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(Next(*client));
  for (const std::string id : {"a", "b", "c"}) {
    const auto result = std::find(seen.begin(), seen.end(), ResultOf('"' + id + '"', "1"));
    const auto done = std::find(seen.begin(), seen.end(), Done('"' + id + '"'));
    EXPECT_TRUE(result < done && done != seen.end()) << id;
  }
  EXPECT_EQ(Next(*client), Result("1", R"({"result":"held"})"));
}

// 2,000 results of 10 KiB to a client that reads nothing for 10 s: the stream stalls at the
// gateway, holding a result or so and the few gRPC lets in, and loses nothing.
TEST_F(Streams, ASlowReaderStallsItsStreamInBoundedMemoryAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto rss = [this] {
    std::ifstream status("/proc/" + std::to_string(gateway_->Pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    }
    return -1L;
  };
  auto client = Dial();
  ASSERT_TRUE(client);
  // Once through first, so that what a stream needs anyway is there before the count starts.
  ASSERT_FALSE(client->Send(Open("0", "results", R"(["200","10240"])")));
  for (int i = 0; i < 201; ++i) Next(*client);
  const long before = rss();
  ASSERT_FALSE(client->Send(Open("1", "results", R"(["2000","10240"])")));
  // The sleep is the test's input: the time the client does not read.
  std::this_thread::sleep_for(Millis(10000));
  const long stalled = rss();
  for (int i = 1; i <= 2000; ++i) {
    std::string expected = std::to_string(i);
    expected.resize(10240, 'x');
    const std::string next = Next(*client);
    ASSERT_EQ(next, ResultOf("1", expected)) << "result " << i;
  }
  EXPECT_EQ(Next(*client), Done("1"));
  const long grown = stalled - before;
  std::printf("gateway RSS %ld KiB before, %ld KiB after 10 s of the stalled stream: %+ld KiB\n",
              before / 1024, stalled / 1024, grown / 1024);
#ifndef KOLVANTA_SANITIZED
  // The results come to 20 MiB: a generous bound still shows that they were not taken in. Under
  // AddressSanitizer freed memory stays in its quarantine, so each result the socket buffers did
  // take in stays counted; only nothing lost is checked there.
  EXPECT_LT(grown, 8L << 20);
#endif
}

// The results come to threads of their own, named so: one for every four I/O threads unless
// stream.QueueThreads says how many. They start with the first stream.
TEST_F(Streams, ResultsComeToAsManyQueueThreadsAsTheSettingSays) {
  struct Case {
    std::string name;
    std::string stream;  // members of the "stream" section
    int ioThreads;
    int queueThreads;
  };
  const std::vector<Case> cases = {
      {"unset, four I/O threads", "", 4, 1},
      {"unset, five I/O threads", "", 5, 2},
      {"unset, one I/O thread", "", 1, 1},
      {"set", R"(,"QueueThreads":3)", 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
        Start(c.stream, "", R"(,"threads":{"IoThreads":)" + std::to_string(c.ioThreads) + "}"));
    auto client = Dial();
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->Send(Open("1", "results", R"(["1"])")));
    EXPECT_EQ(Next(*client), ResultOf("1", "1"));
    EXPECT_EQ(Next(*client), Done("1"));
    EXPECT_EQ(testsupport::ThreadsNamed(gateway_->Pid(), "kolvanta-stream"), c.queueThreads);
    gateway_.reset();
  }
}

TEST_F(Streams, TheMetricsCountStreamsOpenTheirEndsAndTheirMessages) {
  testenv::TempDir dir;
  testsupport::AdminGateway started =
      testsupport::StartAdminGateway(dir.path(), "", R"(,"stream":{"Enabled":true})");
  ASSERT_TRUE(started.gateway);
  auto client = testsupport::DialGateway(started.port);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Open("1", "results", R"(["3"])")));
  for (int i = 0; i < 4; ++i) Next(*client);
  ASSERT_FALSE(client->Send(Open("2", "results", R"(["0","0","0","5"])")));
  Next(*client);
  ASSERT_FALSE(client->Send(Open("3", "results", R"(["1","0","0","hold","counted"])")));
  Next(*client);
  auto scrape = [&] { return testsupport::HttpOnce(started.adminPort, "GET", "/metrics").body; };
  std::string text = scrape();
  EXPECT_EQ(testsupport::Sample(text, "kolvanta_streams_open"), 1);
  EXPECT_EQ(testsupport::Sample(text, R"(kolvanta_streams_total{code="OK"})"), 1);
  EXPECT_EQ(testsupport::Sample(text, R"(kolvanta_streams_total{code="NotFound"})"), 1);
  EXPECT_EQ(testsupport::Sample(text, "kolvanta_stream_messages_total"), 4);
  ASSERT_FALSE(client->Send(Cancel("3")));
  EXPECT_EQ(Next(*client), Done("3"));
  text = scrape();
  EXPECT_EQ(testsupport::Sample(text, "kolvanta_streams_open"), 0);
  EXPECT_EQ(testsupport::Sample(text, R"(kolvanta_streams_total{code="Canceled"})"), 1);
}

// With the section unset, or Enabled false, "stream" is a protocol like any unknown one.
TEST(StreamsOff, AStreamMessageEndsTheConnectionAsAnUnknownProtocolDoes) {
  auto backend = testsupport::TestBackend::Start();
  ASSERT_TRUE(backend);
  for (const std::string section : {"", R"(,"stream":{"Enabled":false,"MaxPerClient":3})"}) {
    SCOPED_TRACE(section);
    testenv::TempDir dir;
    const uint16_t port = testsupport::FreePort();
    auto gateway = testsupport::StartGateway(
        dir.path(),
        testsupport::GatewayConfig(port, testsupport::LoopbackBackend(backend->Port()), section));
    ASSERT_TRUE(gateway);
    auto end = [&](const std::string& message) {
      auto client = testsupport::DialGateway(port);
      EXPECT_TRUE(client);
      if (!client) return testsupport::WsRead{};
      EXPECT_FALSE(client->Send(message));
      return client->Read(Millis(5000));
    };
    const testsupport::WsRead unknown =
        end(R"({"protocol":"nosuch","id":1,"body":{"method":"Test.results","params":["1"]}})");
    const testsupport::WsRead streamed = end(Open("1", "results", R"(["1"])"));
    EXPECT_FALSE(unknown.Message);
    EXPECT_FALSE(streamed.Message);
    EXPECT_NE(unknown.CloseCode, 0);
    EXPECT_EQ(streamed.CloseCode, unknown.CloseCode);
    EXPECT_EQ(streamed.CloseReason, unknown.CloseReason);
  }
}

}  // namespace
