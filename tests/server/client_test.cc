// Client behaviour over real loopback connections with fake protocol handlers.
#include <gtest/gtest.h>

#include <thread>

#include "tests/server/ws_fixture.h"
#include "tests/support/ws_client.h"

namespace servertest {
namespace {

using testsupport::EncodeFrame;
using testsupport::RawConn;
using testsupport::WsClient;

// One millisecond in the nanoseconds that the server options count in: 40 * kMs is 40,000,000 ns.
constexpr int64_t kMs = 1'000'000;

// Sends an echo with a marker and expects exactly that reply next.
void ExpectAliveAndNoExtraReply(WsClient& client) {
  // An error converts to true, so ASSERT_FALSE around a send means that it must succeed. An ASSERT
  // that fails in this helper returns from the helper only; the calling test runs on.
  ASSERT_FALSE(client.Send(R"({"protocol":"echo","id":"marker","body":0})"));
  testsupport::WsRead read = client.Read();
  ASSERT_TRUE(read.Message) << read.Error;
  // Messages arrive in order, so a surplus reply to an earlier request would be read here in place
  // of the marker and fail the comparison.
  EXPECT_EQ(read.Message->Payload, R"({"protocol":"echo","id":"marker","body":0})");
}

// The reply is compared byte for byte, so spacing, key order and escaping in these strings all
// count.
struct RoundTripCase {
  const char* name;
  std::string request;
  bool binary;
  std::string reply;
};

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// Besides the reply itself, this shows that the request got exactly one answer, that the
// connection outlives it and that no error listener was called.
TEST_P(RoundTripTest, OneReplyWithProtocolAndIdentifier) {
  WsServer ws(TestOptions());
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(GetParam().request, GetParam().binary));
  testsupport::WsRead read = client->Read();
  ASSERT_TRUE(read.Message) << read.Error;
  // Replies are text here even when the request came as a binary message; the kind of the request
  // does not carry over.
  EXPECT_FALSE(read.Message->Binary);
  EXPECT_EQ(read.Message->Payload, GetParam().reply);
  ExpectAliveAndNoExtraReply(*client);
  EXPECT_TRUE(ws.events.Errors().empty());
}

// White space between tokens is dropped, but numbers keep their spelling: 1.50 does not become
// 1.5, nor 1e2 become 100. A missing id comes back as null. When a message holds two JSON values,
// the first is answered and the second ignored, which the marker echo in the test confirms.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, RoundTripTest,
    testing::Values(
        RoundTripCase{"number_id", R"({"protocol":"echo","id":1,"body":{"a": 1}})", false,
                      R"({"protocol":"echo","id":1,"body":{"a":1}})"},
        RoundTripCase{"number_form_kept", R"({"protocol":"echo","id":1.50,"body":1e2})", false,
                      R"({"protocol":"echo","id":1.50,"body":1e2})"},
        RoundTripCase{"string_id_escaped", R"({"protocol":"echo","id":"<&>","body":0})", false,
                      R"({"protocol":"echo","id":"\u003c\u0026\u003e","body":0})"},
        RoundTripCase{"object_id", R"({"protocol":"echo","id":{ "k" : [1, 2] },"body":0})", false,
                      R"({"protocol":"echo","id":{"k":[1,2]},"body":0})"},
        RoundTripCase{"array_id", R"({"protocol":"echo","id":[true, false],"body":0})", false,
                      R"({"protocol":"echo","id":[true,false],"body":0})"},
        RoundTripCase{"true_id", R"({"protocol":"echo","id":true,"body":0})", false,
                      R"({"protocol":"echo","id":true,"body":0})"},
        RoundTripCase{"false_id", R"({"protocol":"echo","id":false,"body":0})", false,
                      R"({"protocol":"echo","id":false,"body":0})"},
        RoundTripCase{"null_id", R"({"protocol":"echo","id":null,"body":0})", false,
                      R"({"protocol":"echo","id":null,"body":0})"},
        RoundTripCase{"missing_id", R"({"protocol":"echo","body":"x"})", false,
                      R"({"protocol":"echo","id":null,"body":"x"})"},
        RoundTripCase{"keys_any_case", R"({"PROTOCOL":"echo","Id":2,"BODY":3})", false,
                      R"({"protocol":"echo","id":2,"body":3})"},
        RoundTripCase{"two_values_first_only",
                      R"({"protocol":"echo","id":1,"body":1}{"protocol":"echo","id":2,"body":2})",
                      false, R"({"protocol":"echo","id":1,"body":1})"},
        RoundTripCase{
            "error_reply", R"({"protocol":"error","id":"e","body":{}})", false,
            R"({"protocol":"error","id":"e","error":{"code":-32000,"message":"backend \u003cfailed\u003e","data":{"why":1}},"body":null})"},
        RoundTripCase{"binary_request_text_reply", R"({"protocol":"echo","id":3,"body":[]})", true,
                      R"({"protocol":"echo","id":3,"body":[]})"}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// The opposite of the binary request case above: with BinaryMessage set, a text request is
// answered in binary, with the same payload.
TEST(ReplyTypeTest, BinaryOptionAnswersTextRequestsInBinary) {
  server::Options options = TestOptions();
  options.BinaryMessage = true;
  WsServer ws(options);
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(R"({"protocol":"echo","id":1,"body":2})"));
  testsupport::WsRead read = client->Read();
  ASSERT_TRUE(read.Message) << read.Error;
  EXPECT_TRUE(read.Message->Binary);
  EXPECT_EQ(read.Message->Payload, R"({"protocol":"echo","id":1,"body":2})");
}

TEST(ReplyTypeTest, EmptyResultIsNullBody) {
  // The second argument is the result that the "fixed" handler gives for every request. An empty
  // one cannot stand as JSON, so the envelope carries null in its place.
  WsServer ws(TestOptions(), "");
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(R"({"protocol":"fixed","id":1,"body":2})"));
  testsupport::WsRead read = client->Read();
  ASSERT_TRUE(read.Message) << read.Error;
  EXPECT_EQ(read.Message->Payload, R"({"protocol":"fixed","id":1,"body":null})");
}

struct NotDispatchedCase {
  const char* name;
  std::string request;
};

// Requests that no handler answers, either because none can be chosen or because the chosen one
// throws.
class NotDispatchedTest : public testing::TestWithParam<NotDispatchedCase> {};

TEST_P(NotDispatchedTest, EndsTheClientWithoutReply) {
  WsServer ws(TestOptions());
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(GetParam().request));
  testsupport::WsRead read = client->Read();
  // gtest evaluates the streamed text only when the expectation fails, so the payload is
  // dereferenced only if there is a message.
  EXPECT_FALSE(read.Message) << read.Message->Payload;
  // Without this check a connection that simply stayed open and silent would look the same as one
  // that was ended.
  EXPECT_FALSE(read.TimedOut);
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  // Both lists hold client ids, so the client reported as gone must be the one that connected.
  EXPECT_EQ(ws.events.Disconnects(), ws.events.Connects());
  EXPECT_TRUE(ws.events.Errors().empty());
}

// Envelope keys match in any case, but protocol names do not: "Echo" finds no handler. A null body
// is treated like a missing one.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, NotDispatchedTest,
    testing::Values(NotDispatchedCase{"unknown_protocol", R"({"protocol":"nope","id":1,"body":1})"},
                    NotDispatchedCase{"capitalised_protocol",
                                      R"({"protocol":"Echo","id":1,"body":1})"},
                    NotDispatchedCase{"missing_body", R"({"protocol":"echo","id":1})"},
                    NotDispatchedCase{"null_body", R"({"protocol":"echo","id":1,"body":null})"},
                    NotDispatchedCase{"malformed", R"({"protocol":"echo","body":)"},
                    NotDispatchedCase{"empty", ""},
                    NotDispatchedCase{"not_an_object", R"([{"protocol":"echo","body":1}])"},
                    NotDispatchedCase{"handler_throws", R"({"protocol":"throw","id":1,"body":1})"}),
    [](const testing::TestParamInfo<NotDispatchedCase>& info) { return info.param.name; });

TEST(UnencodableReplyTest, LogsAndDisconnectsInsteadOfSendingAnEmptyMessage) {
  // Declared before the server, so the capture is in place when the server starts and is destroyed
  // after it.
  testsupport::LogCapture log;
  // The "fixed" handler now returns text that is not JSON and so cannot be placed in an envelope.
  WsServer ws(TestOptions(), "not json");
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(R"({"protocol":"fixed","id":1,"body":2})"));
  testsupport::WsRead read = client->Read();
  EXPECT_FALSE(read.Message) << read.Message->Payload;
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_NE(log.Text().find("reply body is not one JSON value"), std::string::npos) << log.Text();
}

TEST(OrderTest, RepliesFollowRequestsWithASlowHandler) {
  WsServer ws(TestOptions());
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  // The delays mostly fall, so that replies sent in order of completion would come out wrong: with
  // all five running at once, id 3 with its 0 ms would be first. Handled one after another they
  // take about 650 ms in total.
  const std::vector<int> delays = {300, 200, 100, 0, 50};
  for (size_t i = 0; i < delays.size(); ++i) {
    ASSERT_FALSE(client->Send(R"({"protocol":"slow","id":)" + std::to_string(i) + R"(,"body":)" +
                              std::to_string(delays[i]) + "}"));
  }
  // Reading starts only after all five requests are sent, so that they can be waiting together.
  for (size_t i = 0; i < delays.size(); ++i) {
    testsupport::WsRead read = client->Read();
    ASSERT_TRUE(read.Message) << read.Error;
    EXPECT_EQ(read.Message->Payload, R"({"protocol":"slow","id":)" + std::to_string(i) +
                                         R"(,"body":)" + std::to_string(delays[i]) + "}");
  }
}

TEST(IsolationTest, ASlowClientDoesNotHoldUpAnother) {
  WsServer ws(TestOptions(), "{}", 1);
  auto slow = Dial(ws);
  auto quick = Dial(ws);
  ASSERT_TRUE(slow && quick);
  ASSERT_FALSE(slow->Send(R"({"protocol":"slow","id":1,"body":1500})"));
  ASSERT_FALSE(quick->Send(R"({"protocol":"echo","id":2,"body":2})"));
  testsupport::WsRead read = quick->Read();
  ASSERT_TRUE(read.Message) << read.Error;
  // A read of 0 ms only looks whether something has arrived. The timeout shows that the slow reply
  // is still outstanding when the quick one is in, so the quick client did not wait its turn
  // behind it. The connection stays usable for the full read that follows.
  EXPECT_TRUE(slow->Read(std::chrono::milliseconds(0)).TimedOut);
  read = slow->Read();
  ASSERT_TRUE(read.Message) << read.Error;
  EXPECT_EQ(read.Message->Payload, R"({"protocol":"slow","id":1,"body":1500})");
}

// Builds an echo request of exactly the given number of bytes. Head and tail take 34 + 2, so a
// size of 64 leaves 28 filler characters. The size must be at least 36: below that the unsigned
// subtraction wraps round and the string constructor throws.
std::string EnvelopeOfSize(size_t size) {
  std::string head = R"({"protocol":"echo","id":1,"body":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The limit itself is still allowed: 64 bytes are answered and 65 are refused. The first reply is
// read before the larger message goes out, so the close cannot be mistaken for the answer to the
// first.
TEST(SizeLimitTest, MessageAtTheLimitIsHandledOneMoreCloses1009) {
  server::Options options = TestOptions();
  options.MaxMessageSize = 64;
  WsServer ws(options);
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(EnvelopeOfSize(64)));
  testsupport::WsRead read = client->Read();
  ASSERT_TRUE(read.Message) << read.Error;
  ASSERT_FALSE(client->Send(EnvelopeOfSize(65)));
  read = client->Read();
  EXPECT_FALSE(read.Message);
  EXPECT_EQ(read.CloseCode, 1009);
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  // A close that the server starts over the size is not passed to the error listeners.
  EXPECT_TRUE(ws.events.Errors().empty());
}

TEST(SizeLimitTest, LimitCountsAllFramesOfAMessage) {
  server::Options options = TestOptions();
  options.MaxMessageSize = 64;
  WsServer ws(options);
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  // Two frames of one message, a text frame without the final bit and its continuation. Each has
  // 40 bytes and fits on its own, but together they make 80, so a limit applied to single frames
  // would let them through.
  ASSERT_FALSE(conn->Write(EncodeFrame(1, std::string(40, ' '), false) +
                           EncodeFrame(0, std::string(40, ' '))));
  auto frame = conn->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Opcode, 8);
  EXPECT_EQ(frame->CloseCode(), 1009);
}

// The bytes are written to the connection as they are, since a proper WebSocket client would
// refuse to produce most of them.
struct FramingCase {
  const char* name;
  std::string bytes;
  int closeCode;
};

class FramingTest : public testing::TestWithParam<FramingCase> {};

// The server must answer with a close frame as its very next frame, then finish the connection
// once the peer has ended its side.
TEST_P(FramingTest, ViolationIsClosedWithItsCodeAndReachesNoListener) {
  WsServer ws(TestOptions());
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(GetParam().bytes));
  auto frame = conn->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Opcode, 8);
  EXPECT_EQ(frame->CloseCode(), GetParam().closeCode);
  // Ending the sending side is what the server waits for after its close frame; reading to the
  // close then shows that it ends its own side too.
  conn->ShutdownWrite();
  EXPECT_TRUE(conn->ReadToClose());
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_TRUE(ws.events.Errors().empty());
}

// A complete close frame, unlike testsupport::ClosePayload, which yields only what goes inside
// one: the code and then the reason.
std::string CloseFrame(uint16_t code, std::string_view reason = {}) {
  return EncodeFrame(8, testsupport::ClosePayload(code, reason));
}

// The arguments after the payload are the final bit, the masking and the reserved bits. A control
// frame may carry 125 bytes at most, so the ping of 126 is one too long. In the last case 0xC3
// opens a two-byte UTF-8 sequence that 0x28 cannot continue. Bad UTF-8 gives 1007 in a text
// message but 1002 in a close reason, where it breaks the close frame itself.
INSTANTIATE_TEST_SUITE_P(
    Frames, FramingTest,
    testing::Values(FramingCase{"unmasked",
                                EncodeFrame(1, R"({"protocol":"echo","body":1})", true, false),
                                1002},
                    FramingCase{"reserved_bit", EncodeFrame(1, "{}", true, true, 4), 1002},
                    FramingCase{"unknown_opcode", EncodeFrame(3, "{}"), 1002},
                    FramingCase{"fragmented_ping", EncodeFrame(9, "p", false), 1002},
                    FramingCase{"long_ping", EncodeFrame(9, std::string(126, 'p')), 1002},
                    FramingCase{"continuation_first", EncodeFrame(0, "{}"), 1002},
                    FramingCase{"data_inside_fragmented_message",
                                EncodeFrame(1, "{", false) + EncodeFrame(1, "}"), 1002},
                    FramingCase{"close_one_byte", EncodeFrame(8, "\x03"), 1002},
                    FramingCase{"close_code_999", CloseFrame(999), 1002},
                    FramingCase{"close_code_1004", CloseFrame(1004), 1002},
                    FramingCase{"close_code_1005", CloseFrame(1005), 1002},
                    FramingCase{"close_code_1006", CloseFrame(1006), 1002},
                    FramingCase{"close_code_2999", CloseFrame(2999), 1002},
                    FramingCase{"close_code_5000", CloseFrame(5000), 1002},
                    FramingCase{"close_reason_not_utf8", CloseFrame(1000, "\xff\xfe"), 1002},
                    FramingCase{"text_not_utf8",
                                EncodeFrame(1, "{\"protocol\":\"echo\",\"body\":\"\xc3\x28\"}"),
                                1007}),
    [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// One close frame from the peer, the code it is answered with and the codes that the error
// listeners get to see. Only 1001 is kept from them here, as a peer that goes away is an ordinary
// ending.
struct CloseCase {
  const char* name;
  std::string payload;
  int answer;
  std::vector<int> listenerCodes;
};

class CloseTest : public testing::TestWithParam<CloseCase> {};

TEST_P(CloseTest, AnsweredWithTheSameCode) {
  WsServer ws(TestOptions());
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(EncodeFrame(8, GetParam().payload)));
  auto frame = conn->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Opcode, 8);
  EXPECT_EQ(frame->CloseCode(), GetParam().answer);
  // By the WebSocket standard 1005 means that no code was given and must not be sent. The answer
  // to an empty close frame therefore has to be empty as well, which the code alone would not
  // show.
  if (GetParam().answer == 1005) {
    EXPECT_EQ(frame->Payload, "");
  }
  conn->ShutdownWrite();
  EXPECT_TRUE(conn->ReadToClose());
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_EQ(ws.events.Errors(), GetParam().listenerCodes);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CloseTest,
    testing::Values(
        CloseCase{"going_away_is_quiet", testsupport::ClosePayload(1001), 1001, {}},
        CloseCase{"normal_reaches_listeners", testsupport::ClosePayload(1000, "bye"), 1000, {1000}},
        CloseCase{"no_code", "", 1005, {1005}},
        CloseCase{"internal_error", testsupport::ClosePayload(1011), 1011, {1011}},
        CloseCase{"application_code", testsupport::ClosePayload(3000, "app"), 3000, {3000}},
        CloseCase{"last_application_code", testsupport::ClosePayload(4999), 4999, {4999}}),
    [](const testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

// The peer gets its answer but keeps its sending side open, with no ShutdownWrite as in the test
// above. The server must then close by itself, here within three seconds, or such peers would hold
// connections for good.
TEST(CloseTest, PeerThatNeverEndsItsSideIsClosedAfterAGrace) {
  WsServer ws(TestOptions());
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(EncodeFrame(8, testsupport::ClosePayload(1000))));
  auto frame = conn->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->CloseCode(), 1000);
  EXPECT_TRUE(conn->ReadToClose(3000ms));
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_EQ(ws.events.Errors(), std::vector<int>{1000});
}

// The same exchange with a complete WebSocket client, which waits for the server's close frame and
// returns the code in it.
TEST(CloseTest, BeastClientCloseHandshake) {
  WsServer ws(TestOptions());
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  auto [answer, err] = client->Close(1000, "done");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(answer, 1000);
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_EQ(ws.events.Errors(), std::vector<int>{1000});
}

// No close frame is exchanged, so 1006 does not come from the wire: it is the code the standard
// sets aside for reporting such an ending locally.
TEST(StreamEndTest, EndWithoutCloseFrameReachesListenersAs1006) {
  WsServer ws(TestOptions());
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  conn->ShutdownWrite();
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_EQ(ws.events.Errors(), std::vector<int>{1006});
}

TEST(StreamEndTest, EndInsideAFrameIs1006Too) {
  WsServer ws(TestOptions());
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  std::string frame = EncodeFrame(1, R"({"protocol":"echo","body":1})");
  // Half of the frame, so that the stream ends while the server still expects the remaining bytes.
  ASSERT_FALSE(conn->Write(frame.substr(0, frame.size() / 2)));
  conn->ShutdownWrite();
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_EQ(ws.events.Errors(), std::vector<int>{1006});
}

TEST(PeerResetTest, ResetsAnywhereEndOnlyThatClient) {
  WsServer ws(TestOptions());
  auto bystander = Dial(ws);
  ASSERT_TRUE(bystander);
  // The leading spaces are legal before JSON and make the payload long enough for a 16-bit length
  // field. The header is then 8 bytes: 2 fixed, 2 for the length and 4 for the masking key.
  std::string frame = EncodeFrame(1, std::string(3000, ' ') + R"({"protocol":"slow","body":50})");
  // Each cut leaves the server at another point of reading: before any byte, after half of the
  // fixed header, right after it, inside the masking key (6), inside the payload (100) and one
  // byte short of the end. The full size delivers the request, so the reset can meet a handler
  // that is still busy for 50 ms.
  const std::vector<size_t> cuts = {0, 1, 2, 6, 100, frame.size() - 1, frame.size()};
  for (size_t cut : cuts) {
    auto conn = DialRaw(ws);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Write(frame.substr(0, cut)));
    conn->Reset();
  }
  ASSERT_TRUE(ws.events.WaitDisconnects(cuts.size()));
  // A reset is not reported to the error listeners, whereas a stream that ends without a close
  // frame is reported as 1006.
  EXPECT_TRUE(ws.events.Errors().empty());
  ExpectAliveAndNoExtraReply(*bystander);
}

// The peer's last frame and its leaving arrive together, so that the wake-up for the frame is
// the only one: the leaving must still be seen, after a message at once, after a pong by the
// next ping at the latest (40 ms here), whatever read took the frame.
struct LastFrameCase {
  // Names the case in the test output, through the generator passed at the instantiation.
  const char* name;
  // A message is answered first; a pong answers the ping the test waits for.
  bool pong;
  // True drops the connection with a reset; false ends only the sending side, so that the peer can
  // still read.
  bool reset;
  // An orderly end gives 1006 and a reset gives nothing, whichever frame came last.
  std::vector<int> errors;
};

class LastFrameTest : public testing::TestWithParam<LastFrameCase> {};

TEST_P(LastFrameTest, TheLeavingBehindItEndsTheClient) {
  const LastFrameCase& c = GetParam();
  server::Options options = TestOptions();
  // Pings are switched on only for the pong cases; in the message cases the leaving has to be
  // noticed without a ping to help.
  if (c.pong) options.PingPeriod = 40 * kMs;
  WsServer ws(options);
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  std::string last = EncodeFrame(1, R"({"protocol":"echo","id":1,"body":0})");
  if (c.pong) {
    // Waiting for a real ping first makes the pong below an answer and not an unasked one.
    auto ping = conn->ReadFrame();
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->Opcode, 9);
    last = EncodeFrame(10, "");
  }
  ASSERT_FALSE(conn->Write(last));
  if (c.reset) {
    conn->Reset();
  } else {
    conn->ShutdownWrite();
  }
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_EQ(ws.events.Errors(), c.errors);
  // The reply can be read only after an orderly end: a reset has given up the connection, and a
  // pong gets no reply. It must arrive even though the peer had already finished sending.
  if (!c.pong && !c.reset) {
    auto reply = conn->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Payload, R"({"protocol":"echo","id":1,"body":0})");
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, LastFrameTest,
                         testing::Values(LastFrameCase{"MessageThenEnd", false, false, {1006}},
                                         LastFrameCase{"MessageThenReset", false, true, {}},
                                         LastFrameCase{"PongThenEnd", true, false, {1006}},
                                         LastFrameCase{"PongThenReset", true, true, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PingTest, PingsEveryPeriodAndNotAfterDisconnect) {
  testsupport::LogCapture log;
  server::Options options = TestOptions();
  options.PingPeriod = 40 * kMs;
  WsServer ws(options);
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  // Ten periods of 40 ms fit into this read. Asking for only three pings afterwards leaves room
  // for a slow machine.
  EXPECT_TRUE(client->Read(std::chrono::milliseconds(400)).TimedOut);
  EXPECT_GE(client->PingsReceived(), 3);
  ASSERT_TRUE(ws.events.WaitConnects(1));
  EXPECT_FALSE(ws.Server().Disconnect(ws.events.Connects()[0]));
  testsupport::WsRead read = client->Read();
  EXPECT_FALSE(read.Message);
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  // Nothing to wait for: five periods in which a ping left behind would have been tried.
  std::this_thread::sleep_for(5 * 40ms);
  // Failed pings are logged with this prefix, so its absence shows that no ping was tried on the
  // ended connection.
  EXPECT_EQ(log.Text().find("ping:"), std::string::npos) << log.Text();
}

// The client connects and then sends nothing, so the 200 ms run out. The wait of three seconds is
// only an upper bound for slow machines. Running into the deadline ends the client but calls no
// error listener.
TEST(ReadDeadlineTest, SilentPeerIsDisconnectedQuietly) {
  server::Options options = TestOptions();
  options.ReadTimeout = 200 * kMs;
  WsServer ws(options);
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_TRUE(ws.events.WaitDisconnects(1, 3000ms));
  EXPECT_TRUE(ws.events.Errors().empty());
  EXPECT_FALSE(client->Read().Message);
}

TEST(ReadDeadlineTest, NoDeadlineWithoutReadTimeoutEvenWithPongs) {
  server::Options options = TestOptions();
  // PongTimeout is what a pong extends the read deadline by. Without a read deadline there is
  // nothing to extend, and the pong must not introduce one: the client outlives these 10 ms by far
  // during the 600 ms read.
  options.PongTimeout = 10 * kMs;
  WsServer ws(options);
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_TRUE(ws.events.WaitConnects(1));
  ASSERT_FALSE(client->Pong());
  EXPECT_TRUE(client->Read(600ms).TimedOut);
  EXPECT_TRUE(ws.Server().IsConnected(ws.events.Connects()[0]));
}

TEST(ReadDeadlineTest, PongsMoveTheDeadline) {
  server::Options options = TestOptions();
  options.ReadTimeout = 300 * kMs;
  options.PongTimeout = 300 * kMs;
  WsServer ws(options);
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_TRUE(ws.events.WaitConnects(1));
  // Nine pongs about 100 ms apart span 900 ms, three times the read timeout, so the client
  // survives only if pongs move the deadline.
  for (int i = 0; i < 9; ++i) {
    ASSERT_FALSE(client->Pong());
    EXPECT_TRUE(client->Read(100ms).TimedOut);
  }
  EXPECT_TRUE(ws.Server().IsConnected(ws.events.Connects()[0]));
  // Once the pongs stop, the last deadline runs out as usual, which shows that it was moved and
  // not removed.
  ASSERT_TRUE(ws.events.WaitDisconnects(1, 3000ms));
  EXPECT_TRUE(ws.events.Errors().empty());
}

// The handler takes 600 ms, twice the read timeout, so a deadline that ran on during handling
// would end the client before its reply. The loop then adds up to 900 ms of silence in pieces of
// 150 ms, which passes only if the deadline starts anew with every reply.
TEST(ReadDeadlineTest, HandlingTimeDoesNotCountAndEachReplyRestartsIt) {
  server::Options options = TestOptions();
  options.ReadTimeout = 300 * kMs;
  WsServer ws(options);
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(R"({"protocol":"slow","id":1,"body":600})"));
  testsupport::WsRead read = client->Read();
  ASSERT_TRUE(read.Message) << read.Error;
  for (int i = 0; i < 6; ++i) {
    // The input: half the read timeout of silence after each reply, which the six together pass.
    std::this_thread::sleep_for(150ms);
    ASSERT_FALSE(client->Send(R"({"protocol":"echo","id":2,"body":2})"));
    read = client->Read();
    ASSERT_TRUE(read.Message) << read.Error;
  }
  EXPECT_TRUE(ws.events.Disconnects().empty());
}

// A reply the peer does not read, answered on the I/O thread ("fixed") or on another thread,
// which writes what the socket takes and leaves the rest to the connection ("fixed-elsewhere").
struct AnswerCase {
  // Test name suffix for the case; gtest accepts only letters, digits and underscores in it.
  const char* name;
  // Selects the handler; it goes into the request and comes back in the reply envelope.
  const char* protocol;
};

class BlockedReplyTest : public testing::TestWithParam<AnswerCase> {
 protected:
  // For id 7 and "fixed" this gives {"protocol":"fixed","id":7,"body":1}. The body is only there
  // because a request without one is not dispatched.
  std::string Request(int id) const {
    return std::string(R"({"protocol":")") + GetParam().protocol + R"(","id":)" +
           std::to_string(id) + R"(,"body":1})";
  }
};

TEST_P(BlockedReplyTest, DisconnectsOnceAtTheWriteDeadline) {
  server::Options options = TestOptions();
  options.WriteTimeout = 200 * kMs;
  // A JSON string of 64 MiB, meant to be far more than the socket buffers on both sides take, so
  // that writing stalls until the 200 ms deadline.
  WsServer ws(options, "\"" + std::string(64 << 20, 'w') + "\"");
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  // The peer never reads, so the reply cannot be written in time.
  ASSERT_FALSE(conn->Write(EncodeFrame(1, Request(1))));
  ASSERT_TRUE(ws.events.WaitDisconnects(1, 10000ms));
  // Nothing to wait for: a window in which a second disconnect would have been seen.
  std::this_thread::sleep_for(100ms);
  // The failed write and the end of the connection that follows must together count as a single
  // disconnect.
  EXPECT_EQ(ws.events.Disconnects().size(), 1u);
  EXPECT_TRUE(ws.events.Errors().empty());
}

TEST_P(BlockedReplyTest, PingsDueMeanwhileFollowItWhole) {
  server::Options options = TestOptions();
  options.PingPeriod = 5 * kMs;
  // Kept in a variable because the whole 32 MiB reply is compared again below.
  const std::string result = "\"" + std::string(32 << 20, 'q') + "\"";
  WsServer ws(options, result);
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(EncodeFrame(1, Request(7))));
  // Not reading: once the reply has begun to arrive (pings alone are two bytes each), its rest
  // waits behind full socket buffers. The input is 300 ms more of not reading, in which the pings
  // due meanwhile, some sixty, queue behind that rest.
  ASSERT_TRUE(Eventually([&] { return conn->Unread() >= 16 * 1024; }, 10000ms));
  std::this_thread::sleep_for(300ms);
  bool replied = false;
  // Counts only pings that follow the reply; those sent before it prove nothing about the queue.
  int pingsAfterReply = 0;
  // Pings go out while the reply is being made too: under a sanitizer that can be many.
  for (int i = 0; i < 5000 && pingsAfterReply < 2; ++i) {
    // Reading frame by frame also checks the order on the wire: a ping written into the middle of
    // the reply would shift its bytes and spoil the payload or the frames after it.
    std::optional<testsupport::Frame> frame = conn->ReadFrame();
    ASSERT_TRUE(frame) << "frame " << i;
    ASSERT_TRUE(frame->Fin);
    if (frame->Opcode == 1) {
      // A second text frame would mean that the reply was sent twice or in pieces.
      ASSERT_FALSE(replied);
      replied = true;
      EXPECT_EQ(frame->Payload, std::string(R"({"protocol":")") + GetParam().protocol +
                                    R"(","id":7,"body":)" + result + "}");
    } else {
      ASSERT_EQ(frame->Opcode, 9);
      EXPECT_EQ(frame->Payload, "");
      if (replied) ++pingsAfterReply;
    }
  }
  // Needed besides the ping count, because the loop can also end by reaching its 5000 frames.
  EXPECT_TRUE(replied);
  EXPECT_EQ(pingsAfterReply, 2);
  EXPECT_TRUE(ws.events.Disconnects().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, BlockedReplyTest,
                         testing::Values(AnswerCase{"OnTheIOThread", "fixed"},
                                         AnswerCase{"Elsewhere", "fixed-elsewhere"}),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                           return info.param.name;
                         });

// A ping that misses its write deadline is only logged, unlike a reply that misses its own, which
// ends the client.
TEST(WriteQueueTest, PingStuckBehindABlockedReplyIsLoggedAndTheClientStays) {
  testsupport::LogCapture log;
  server::Options options = TestOptions();
  options.PingPeriod = 20 * kMs;
  // The ping deadline is longer than the period of 20 ms, so several pings can be waiting at once
  // behind the unread reply.
  options.PingTimeout = 50 * kMs;
  WsServer ws(options, "\"" + std::string(32 << 20, 'b') + "\"");
  auto conn = DialRaw(ws);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(EncodeFrame(1, R"({"protocol":"fixed","id":1,"body":1})")));
  // The peer does not read: every ping waits behind the reply's rest past its deadline.
  EXPECT_TRUE(Eventually(
      [&] { return log.Text().find("ping: websocket: write: i/o timeout") != std::string::npos; },
      3000ms))
      << log.Text();
  ASSERT_TRUE(ws.events.WaitConnects(1));
  // Later pings time out too, and none of them ends the client.
  auto timeouts = [&] {
    // One copy of the log is searched from start to end, as the server may add lines meanwhile.
    // Each search starts one character after the last hit, so the same line is not counted twice.
    const std::string text = log.Text();
    size_t count = 0;
    for (size_t at = text.find("ping: websocket: write: i/o timeout"); at != std::string::npos;
         at = text.find("ping: websocket: write: i/o timeout", at + 1)) {
      ++count;
    }
    return count;
  };
  // Three timeouts mean that pinging continued after the first failure, which a single log line
  // could not tell.
  EXPECT_TRUE(Eventually([&] { return timeouts() >= 3; }, 3000ms)) << log.Text();
  EXPECT_TRUE(ws.Server().IsConnected(ws.events.Connects()[0]));
  EXPECT_TRUE(ws.events.Disconnects().empty());
}

// Disconnect is called from a thread that has no part in serving the client, and twice for the
// same id. The second call must succeed as well, whether or not the client is already gone by
// then.
TEST(DisconnectTest, FromAnotherTaskEndsTheClientWithoutErrorListeners) {
  WsServer ws(TestOptions());
  auto client = Dial(ws);
  ASSERT_TRUE(client);
  ASSERT_TRUE(ws.events.WaitConnects(1));
  const std::string id = ws.events.Connects()[0];
  ASSERT_TRUE(ws.Server().GetClient(id));
  errors::Error first;
  errors::Error second;
  std::thread other([&] {
    first = ws.Server().Disconnect(id);
    second = ws.Server().Disconnect(id);
  });
  // Joining before the results are read is what makes the plain variables written by the thread
  // visible here without a lock.
  other.join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  testsupport::WsRead read = client->Read();
  EXPECT_FALSE(read.Message);
  EXPECT_FALSE(read.TimedOut);
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  // Exactly one event for the id, although two calls asked for the disconnect.
  EXPECT_EQ(ws.events.Disconnects(), std::vector<std::string>{id});
  EXPECT_TRUE(ws.events.Errors().empty());
  // Checked after the disconnect event has arrived: by then the server must no longer find the
  // client under its id.
  EXPECT_FALSE(ws.Server().GetClient(id));
  EXPECT_FALSE(ws.Server().IsConnected(id));
}

}  // namespace
}  // namespace servertest
