// The "gRpc" call settings at the real binary, against the real test backend, which reports the
// metadata and deadline it sees and records the calls it saw cancelled.
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/backend_reports.h"
#include "tests/support/certificates.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/raw_tcp.h"
#include "tests/support/scrape.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"
#include "tests/support/ws_frames.h"

namespace {

using testsupport::Envelope;
using testsupport::Headers;
using testsupport::Process;
using testsupport::RawConn;
using testsupport::Result;
using testsupport::Stream;
using Millis = std::chrono::milliseconds;

// The reply of a failed backend call with gRPC status `code` named `name`.
std::string Failure(const std::string& id, int code, const std::string& name,
                    const std::string& desc) {
  return R"({"protocol":"jsonrpc","id":)" + id +
         R"(,"error":{"code":-32000,"message":"rpc error: code = )" + name + " desc = " + desc +
         R"(","data":{"code":)" + std::to_string(code) + R"(,"message":")" + desc +
         R"("}},"body":null})";
}

// The gateway started on a free port with a backend of its own; the "gRpc" section gets the
// backend's address and the members in `settings` (JSON, without braces).
class CallSettings : public ::testing::Test {
 protected:
  void StartWith(const std::string& settings, const std::vector<std::string>& env = {},
                 std::vector<std::string> backendArgs = {}, const std::string& ip = "127.0.0.1") {
    gateway_.reset();
    backend_ = testsupport::TestBackend::Start(std::move(backendArgs));
    ASSERT_NE(backend_, nullptr);
    port_ = testsupport::FreePort();
    std::string grpc = R"("Ip":")" + ip + R"(","Port":)" + std::to_string(backend_->Port());
    if (!settings.empty()) grpc += "," + settings;
    gateway_ = testsupport::StartGateway(
        dir_.path(), testsupport::GatewayConfig(port_, grpc, "", listenIp_), env);
    ASSERT_TRUE(gateway_);
  }

  // An upgraded connection whose handshake request has a line for each of `headers`, after the
  // standard ones, repeated names included.
  std::unique_ptr<RawConn> Connect(const Headers& headers = {}) {
    std::string request = testsupport::UpgradeRequest("/ws");
    std::string lines;
    for (const auto& [name, value] : headers) lines += name + ": " + value + "\r\n";
    request.insert(request.size() - 2, lines);
    std::string head;
    std::unique_ptr<RawConn> conn = RawConn::DialAndSend(port_, request, head);
    if (!conn) {
      ADD_FAILURE() << "cannot connect to the gateway";
      return nullptr;
    }
    EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
    return conn;
  }

  static void Send(RawConn& conn, const std::string& envelope) {
    EXPECT_FALSE(conn.Write(testsupport::EncodeFrame(1, envelope)));
  }

  static std::string Ask(RawConn& conn, const std::string& envelope) {
    Send(conn, envelope);
    std::optional<testsupport::Frame> frame = conn.ReadFrame(Millis(10000));
    EXPECT_TRUE(frame) << "no reply to " << envelope;
    return frame ? frame->Payload : std::string();
  }

  // The backend's list of the held calls it saw cancelled, asked for by `observer` until it
  // names `tag` or about five seconds have passed.
  // Asks the backend's `report` ("Test.cancelled", "Test.holding") until it names `tag`, for at
  // most 5 s; the last reply.
  static std::string ReportUntil(RawConn& observer, const std::string& report,
                                 const std::string& tag) {
    std::string reply;
    for (int attempt = 0; attempt < 50; ++attempt) {
      reply = Ask(observer, Envelope("1", report));
      if (reply.find(tag) != std::string::npos) break;
      std::this_thread::sleep_for(Millis(100));
    }
    return reply;
  }

  static std::string CancelledUntil(RawConn& observer, const std::string& tag) {
    return ReportUntil(observer, "Test.cancelled", tag);
  }

  // The stderr lines of the gateway that match `pattern`.
  int CountLines(const std::string& pattern) const {
    int count = 0;
    for (const std::string& line : gateway_->Lines(Stream::Stderr)) {
      if (std::regex_search(line, std::regex(pattern))) ++count;
    }
    return count;
  }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  std::string listenIp_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::unique_ptr<Process> gateway_;
};

TEST_F(CallSettings, UnsetTheCallCarriesNoMetadataAndNoDeadline) {
  StartWith("");
  auto conn = Connect({{"Cookie", "session=1"}, {"Authorization", "Bearer t"}});
  ASSERT_TRUE(conn);
  EXPECT_EQ(Ask(*conn, Envelope("1", "Test.metadata")), Result("1", "{}"));
  EXPECT_EQ(Ask(*conn, Envelope("2", "Test.deadline")), Result("2", R"({"result":"none"})"));
}

TEST_F(CallSettings, ForwardsHeaderLinesAsReceivedAndTheClientsIdentity) {
  StartWith(R"("ForwardHeaders":["Cookie","authorization","X-FORWARDED-FOR","Cookie"],)"
            R"("ForwardClientInfo":true)");
  const Headers headers = {{"Cookie", "a=1; b=2"},
                           {"X-Other", "not forwarded"},
                           {"authorization", "Bearer  t"},
                           {"Cookie", "c=3"},
                           {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}};
  auto first = Connect(headers);
  auto second = Connect(headers);
  ASSERT_TRUE(first && second);
  const std::regex expected(
      R"re(\{"protocol":"jsonrpc","id":1,"body":\{"result":")re"
      R"re(authorization=Bearer  t\\ncookie=a=1; b=2\\ncookie=c=3\\n)re"
      R"re(x-client-id=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\\n)re"
      R"re(x-forwarded-for=10\.0\.0\.1, 10\.0\.0\.2\\nx-peer-address=127\.0\.0\.1:(\d+)"\}\})re");
  std::smatch a, b;
  const std::string replyA = Ask(*first, Envelope("1", "Test.metadata"));
  const std::string replyB = Ask(*second, Envelope("1", "Test.metadata"));
  ASSERT_TRUE(std::regex_match(replyA, a, expected)) << replyA;
  ASSERT_TRUE(std::regex_match(replyB, b, expected)) << replyB;
  EXPECT_NE(a[1], b[1]) << "two clients, one identifier";
  EXPECT_NE(a[2], b[2]) << "two connections, one peer port";
  EXPECT_EQ(Ask(*first, Envelope("1", "Test.metadata")), replyA) << "every call carries it";
}

TEST_F(CallSettings, APeerOverIPv6IsInBrackets) {
  listenIp_ = "[::1]";
  StartWith(R"("ForwardClientInfo":true)");
  testsupport::RawTcp tcp;
  bool connected = false;
  for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
    connected = tcp.Connect("::1", port_).Ok();
    if (!connected) std::this_thread::sleep_for(Millis(50));
  }
  if (!connected) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_FALSE(tcp.Send(testsupport::UpgradeRequest("/ws")));
  auto [answer, err] = tcp.ReadResponse();
  ASSERT_EQ(answer.status, 101) << err.Text();
  ASSERT_FALSE(tcp.Send(testsupport::EncodeFrame(1, Envelope("1", "Test.metadata"))));
  // An unmasked text frame of less than 64 KiB: its length in the header's second byte, or
  // in the two bytes after it.
  auto [head, headErr] = tcp.ReadExactly(2);
  ASSERT_FALSE(headErr) << headErr.Text();
  size_t length = static_cast<uint8_t>(head[1]) & 0x7F;
  if (length == 126) {
    auto [extended, extendedErr] = tcp.ReadExactly(2);
    ASSERT_FALSE(extendedErr) << extendedErr.Text();
    length = static_cast<size_t>(static_cast<uint8_t>(extended[0]) << 8 |
                                 static_cast<uint8_t>(extended[1]));
  }
  auto [payload, payloadErr] = tcp.ReadExactly(length);
  ASSERT_FALSE(payloadErr) << payloadErr.Text();
  EXPECT_TRUE(std::regex_search(payload, std::regex(R"(\\nx-peer-address=\[::1\]:\d+"\}\}$)")))
      << payload;
}

TEST_F(CallSettings, AValueGRPCCannotCarryIsLeftOutAndLoggedOncePerClient) {
  StartWith("", {"CONFIGURATOR_GRPC_FORWARDHEADERS=[Cookie, X-Token]"});
  const Headers headers = {{"Cookie", "ok"}, {"X-Token", "caf\xc3\xa9"}};
  for (int client = 1; client <= 2; ++client) {
    auto conn = Connect(headers);
    ASSERT_TRUE(conn);
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(Ask(*conn, Envelope("1", "Test.metadata")),
                Result("1", R"({"result":"cookie=ok"})"));
    }
    ASSERT_TRUE(gateway_->WaitForLine(Stream::Stderr, "Client have been connected", Millis(0)));
    // The logger writes from a thread of its own, so the line may come after the replies.
    const char* leftOut = "ForwardHeaders: left out x-token of client [0-9a-f-]{36}";
    for (int attempt = 0; attempt < 50 && CountLines(leftOut) < client; ++attempt) {
      std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_EQ(CountLines(leftOut), client);
  }
}

// The forwarded values of one client stay within gRpc.MaxForwardedBytes (4096 when unset or 0),
// each counted as HTTP/2 counts a header list, name + value + 32: in the configured order up to
// the first value that would pass it, which is left out with all after it, and logged once.
TEST_F(CallSettings, ForwardedValuesStayWithinMaxForwardedBytes) {
  const std::string forward = R"("ForwardHeaders":["Cookie","Authorization","X-Data-Bin"])";
  // A value that makes its cookie line take `bytes` in all.
  auto cookieOf = [](size_t bytes) { return std::string(bytes - 6 - 32, 'c'); };
  const std::string overBound =
      "left out (.*) of client [0-9a-f-]{36}: more than MaxForwardedBytes";
  struct Case {
    std::string name;
    std::string settings;
    Headers headers;
    std::string metadata;  // the backend's Test.metadata result
    std::string leftOut;   // the names the line on the bound lists; empty for no such line
  };
  const std::vector<Case> cases = {
      {"unset, well within",
       "",
       {{"Cookie", "a=1"}, {"Authorization", "Bearer t"}},
       "authorization=Bearer t\\ncookie=a=1",
       ""},
      {"unset, exactly 4096 goes",
       "",
       {{"Cookie", cookieOf(4096)}},
       "cookie=" + cookieOf(4096),
       ""},
      {"unset, a byte more is left out and all after it",
       "",
       {{"Cookie", cookieOf(4097)}, {"Authorization", "Bearer t"}},
       "",
       "cookie, authorization"},
      {"an 8 KiB cookie", "", {{"Cookie", cookieOf(8192)}}, "", "cookie"},
      {"zero counts as unset",
       R"(,"MaxForwardedBytes":0)",
       {{"Cookie", cookieOf(4096)}, {"Authorization", "t"}},
       "cookie=" + cookieOf(4096),
       "authorization"},
      {"lines of one name that pass it together",
       R"(,"MaxForwardedBytes":200)",
       {{"Cookie", cookieOf(100)},
        {"Cookie", cookieOf(100)},
        {"Cookie", "z"},
        {"Authorization", "t"}},
       "cookie=" + cookieOf(100) + "\\ncookie=" + cookieOf(100),
       "cookie, authorization"},
      {"a value gRPC cannot carry takes no room",
       R"(,"MaxForwardedBytes":100)",
       {{"Cookie", "caf\xc3\xa9"}, {"Authorization", std::string(55, 't')}},
       "authorization=" + std::string(55, 't'),
       ""},
      {"a -bin value counts as its base64 goes",
       R"(,"MaxForwardedBytes":46)",
       {{"X-Data-Bin", "abc"}},
       "x-data-bin=abc",
       ""},
      {"a -bin value one byte over",
       R"(,"MaxForwardedBytes":45)",
       {{"X-Data-Bin", "abc"}},
       "",
       "x-data-bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(forward + c.settings);
    auto conn = Connect(c.headers);
    ASSERT_TRUE(conn);
    const std::string body = c.metadata.empty() ? "{}" : R"({"result":")" + c.metadata + R"("})";
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(Ask(*conn, Envelope("1", "Test.metadata")), Result("1", body));
    }
    if (c.leftOut.empty()) {
      EXPECT_EQ(CountLines(overBound), 0);
      continue;
    }
    // The logger writes from a thread of its own, so the line may come after the replies.
    for (int attempt = 0; attempt < 50 && CountLines(overBound) == 0; ++attempt) {
      std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_EQ(CountLines(overBound), 1) << "once per client, not per call";
    EXPECT_EQ(CountLines("left out " + c.leftOut + " of client "), 1);
  }
}

// An oversized cookie used to make the backend refuse the header list and drop the one HTTP/2
// connection that every client's calls share. Now it is left out: the attacker's calls and the
// innocent client's calls beside them all succeed, and the backend never sees a header list
// over the bound.
TEST_F(CallSettings, AnOversizedCookieHurtsNoOtherClient) {
  StartWith(R"("ForwardHeaders":["Cookie"],"Connections":1)");
  struct Case {
    std::string name;
    size_t cookie;  // bytes of the attacker's cookie value
  };
  const std::vector<Case> cases = {
      {"8 KiB", 8192}, {"just over the bound", 4096 - 38 + 1}, {"16 KiB", 16384}};
  auto observer = Connect();
  ASSERT_TRUE(observer);
  constexpr int kCalls = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto attacker = Connect({{"Cookie", std::string(c.cookie, 'a')}});
    auto innocent = Connect({{"Cookie", "session=1"}});
    ASSERT_TRUE(attacker && innocent);
    // The failed calls of `kCalls` that `conn` makes; a call without a reply ends the count, since
    // the connection is gone then.
    auto failures = [](RawConn& conn, const std::string& expected) {
      int failed = 0;
      for (int call = 0; call < kCalls; ++call) {
        const std::string reply = Ask(conn, Envelope("1", "Test.metadata"));
        if (reply.empty()) return failed + kCalls - call;
        if (reply != expected) ++failed;
      }
      return failed;
    };
    int attackerFailed = 0;
    std::thread attack([&] { attackerFailed = failures(*attacker, Result("1", "{}")); });
    const int innocentFailed = failures(*innocent, Result("1", R"({"result":"cookie=session=1"})"));
    attack.join();
    EXPECT_EQ(innocentFailed, 0) << "of " << kCalls;
    EXPECT_EQ(attackerFailed, 0) << "of " << kCalls;
  }
  const std::string largest = Ask(*observer, Envelope("1", "Test.largest"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(largest, m, std::regex(R"re(.*"result":"(\d+)".*)re"))) << largest;
  EXPECT_LE(std::stoul(m[1]), 4096u);
  EXPECT_GT(std::stoul(m[1]), 0u) << "the innocent cookie reached the backend";
}

TEST_F(CallSettings, CallTimeoutIsTheDeadlineOfEveryCall) {
  StartWith(R"("CallTimeout":1)");
  auto conn = Connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(Ask(*conn, Envelope("1", "Test.deadline")), Result("1", R"({"result":"1"})"));
  for (int call = 2; call <= 3; ++call) {
    const std::string id = std::to_string(call);
    EXPECT_EQ(Ask(*conn, Envelope(id, "Test.hold", R"(["20000","late"])")),
              Failure(id, 4, "DeadlineExceeded", "Deadline Exceeded"));
  }
  EXPECT_EQ(Ask(*conn, Envelope("4", "Test.echo", R"(["after"])")),
            Result("4", R"({"result":"after"})"));
  // Each expired call handed its backend client back: none beyond the first was made.
  EXPECT_EQ(CountLines("Client of GRPC is created"), 1);
}

TEST_F(CallSettings, MaxInFlightRefusesCallsBeyondItAtOnce) {
  StartWith(R"("MaxInFlight":2)");
  auto holderA = Connect();
  auto holderB = Connect();
  auto other = Connect();
  ASSERT_TRUE(holderA && holderB && other);
  // Failed calls give their place back too.
  for (int call = 1; call <= 3; ++call) {
    EXPECT_EQ(Ask(*other, Envelope("1", "Test.status", R"(["5","no"])")),
              Failure("1", 5, "NotFound", "no"));
  }
  Send(*holderA, Envelope("1", "Test.hold", R"(["3000","a"])"));
  Send(*holderB, Envelope("1", "Test.hold", R"(["3000","b"])"));
  // Asked of the backend itself: through the gateway the asking would take a place of its own.
  testsupport::BackendReports reports(backend_->Port());
  ASSERT_TRUE(reports.WaitFor("holding", "a") && reports.WaitFor("holding", "b"))
      << "both places are taken";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(*other, Envelope("2", "Test.echo", R"(["x"])")),
            Failure("2", 8, "ResourceExhausted", "too many backend calls in flight"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, Millis(2500)) << "it waited for a place";
  for (RawConn* holder : {holderA.get(), holderB.get()}) {
    std::optional<testsupport::Frame> held = holder->ReadFrame(Millis(10000));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Payload, Result("1", R"({"result":"held"})"));
  }
  EXPECT_EQ(Ask(*other, Envelope("3", "Test.echo", R"(["x"])")), Result("3", R"({"result":"x"})"));
}

TEST_F(CallSettings, CancelOnDisconnectCancelsTheCallOfAClientThatLeft) {
  StartWith(R"("CancelOnDisconnect":true)");
  auto observer = Connect();
  ASSERT_TRUE(observer);
  struct Case {
    std::string tag;
    void (*leave)(RawConn&);
  };
  const std::vector<Case> cases = {
      {"close-frame",
       [](RawConn& conn) {
         EXPECT_FALSE(conn.Write(testsupport::EncodeFrame(8, testsupport::ClosePayload(1000))));
         // The close is answered, and nothing was written before the answer.
         std::optional<testsupport::Frame> frame = conn.ReadFrame(Millis(5000));
         ASSERT_TRUE(frame);
         EXPECT_EQ(frame->Opcode, 8) << frame->Payload;
       }},
      {"going-away",
       [](RawConn& conn) {
         EXPECT_FALSE(conn.Write(testsupport::EncodeFrame(8, testsupport::ClosePayload(1001))));
       }},
      {"reset", [](RawConn& conn) { conn.Reset(); }},
      {"end-of-stream", [](RawConn& conn) { conn.ShutdownWrite(); }},
  };
  for (const Case& c : cases) {
    auto conn = Connect();
    ASSERT_TRUE(conn);
    Send(*conn, Envelope("1", "Test.hold", R"(["20000",")" + c.tag + R"("])"));
    ASSERT_NE(ReportUntil(*observer, "Test.holding", c.tag).find(c.tag), std::string::npos);
    c.leave(*conn);
    EXPECT_NE(CancelledUntil(*observer, c.tag).find(c.tag), std::string::npos) << c.tag;
  }

  // A close frame read in one piece with the message is seen as the call starts: the call is
  // cancelled (so early that the backend may never hear of it) and the close answered at once,
  // with nothing before it, instead of after the 20 s the call would hold.
  auto conn = Connect();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->Write(
      testsupport::EncodeFrame(1, Envelope("1", "Test.hold", R"(["20000","close-behind"])")) +
      testsupport::EncodeFrame(8, testsupport::ClosePayload(1000))));
  std::optional<testsupport::Frame> frame = conn->ReadFrame(Millis(5000));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Opcode, 8) << frame->Payload;
  conn.reset();
  for (int attempt = 0; attempt < 50 && CountLines("Client have been disconnected") < 5;
       ++attempt) {
    std::this_thread::sleep_for(Millis(100));
  }
  EXPECT_EQ(CountLines("Client have been disconnected"), 5);
}

// One at a time, a message sent while the call before it is at the backend waits unread in the
// socket. A client that leaves behind it is seen leaving all the same: the call is cancelled at
// once, instead of holding on for its 20 s, and the message it left never reaches the backend.
TEST_F(CallSettings, CancelOnDisconnectSeesAClientLeaveBehindAWaitingMessage) {
  const uint16_t adminPort = testsupport::FreePort();
  StartWith(R"("CancelOnDisconnect":true)",
            {"CONFIGURATOR_ADMIN_PORT=" + std::to_string(adminPort)});
  auto observer = Connect();
  ASSERT_TRUE(observer);
  struct Case {
    std::string tag;
    void (*leave)(RawConn&);
  };
  const std::vector<Case> cases = {
      {"reset-behind", [](RawConn& conn) { conn.Reset(); }},
      {"end-behind", [](RawConn& conn) { conn.ShutdownWrite(); }},
  };
  int left = 0;
  for (const Case& c : cases) {
    auto conn = Connect();
    ASSERT_TRUE(conn);
    Send(*conn, Envelope("1", "Test.hold", R"(["20000",")" + c.tag + R"("])"));
    ASSERT_NE(ReportUntil(*observer, "Test.holding", c.tag).find(c.tag), std::string::npos);
    const std::string waiting = c.tag + "-waiting";
    Send(*conn, Envelope("2", "Test.hold", R"(["20000",")" + waiting + R"("])"));
    const auto leaving = std::chrono::steady_clock::now();
    c.leave(*conn);
    EXPECT_NE(CancelledUntil(*observer, c.tag).find(c.tag), std::string::npos) << c.tag;
    // The watch looks a few times a second; the rest is the observer's asking.
    EXPECT_LT(std::chrono::steady_clock::now() - leaving, Millis(2000)) << c.tag;
    // The client is gone once its reading has ended, which is where the waiting message would
    // have been handed on.
    ++left;
    for (int attempt = 0; attempt < 50 && CountLines("Client have been disconnected") < left;
         ++attempt) {
      std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_EQ(CountLines("Client have been disconnected"), left) << c.tag;
    // A waiting message handed on would have made a call of its own, cancelled at once: the
    // held calls are the only ones cancelled.
    const std::string scrape = testsupport::HttpOnce(adminPort, "GET", "/metrics").body;
    EXPECT_EQ(testsupport::Sample(scrape, R"(kolvanta_backend_calls_total{code="Canceled"})"), left)
        << c.tag;
    const std::string holding = Ask(*observer, Envelope("3", "Test.holding"));
    EXPECT_EQ(holding.find(waiting), std::string::npos) << c.tag << ": " << holding;
  }
}

// With several messages in flight the calls carry the client's metadata as well, and every
// call in flight is cancelled when the client leaves; one at a time only the first would be.
TEST_F(CallSettings, CallsInFlightTogetherCarryTheClientAndAreCancelledWhenItLeaves) {
  StartWith(R"("ForwardHeaders":["Cookie"],"CancelOnDisconnect":true)",
            {"CONFIGURATOR_WEBSOCKET_MAXINFLIGHT=4"});
  auto observer = Connect();
  auto conn = Connect({{"Cookie", "a=1"}});
  ASSERT_TRUE(observer && conn);
  Send(*conn, Envelope("1", "Test.metadata"));
  Send(*conn, Envelope("2", "Test.hold", R"(["20000","in-flight-a"])"));
  Send(*conn, Envelope("3", "Test.hold", R"(["20000","in-flight-b"])"));
  std::optional<testsupport::Frame> frame = conn->ReadFrame(Millis(10000));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Payload, Result("1", R"({"result":"cookie=a=1"})"));
  // Both calls must be at the backend before the client leaves, or one may be cancelled before
  // it was sent and never be seen there.
  for (const char* tag : {"in-flight-a", "in-flight-b"}) {
    ASSERT_NE(ReportUntil(*observer, "Test.holding", tag).find(tag), std::string::npos) << tag;
  }
  conn->Reset();
  // Each is recorded as its cancellation reaches the backend, in either order.
  for (const char* tag : {"in-flight-a", "in-flight-b"}) {
    const std::string cancelled = CancelledUntil(*observer, tag);
    EXPECT_NE(cancelled.find(tag), std::string::npos) << cancelled;
  }
}

TEST_F(CallSettings, CancelOnDisconnectLeavesTheCallsOfClientsThatStay) {
  StartWith(R"("CancelOnDisconnect":true)");
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // The next message arriving during a call is the peer's data, not its leaving: it waits for
  // its turn.
  Send(*conn, Envelope("1", "Test.hold", R"(["500","stay"])"));
  ASSERT_TRUE(testsupport::BackendReports(backend_->Port()).WaitFor("holding", "stay"));
  Send(*conn, Envelope("2", "Test.echo", R"(["next"])"));
  for (const std::string& expected :
       {Result("1", R"({"result":"held"})"), Result("2", R"({"result":"next"})")}) {
    std::optional<testsupport::Frame> frame = conn->ReadFrame(Millis(10000));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Payload, expected);
  }
  // The same with both messages read in one piece.
  EXPECT_FALSE(
      conn->Write(testsupport::EncodeFrame(1, Envelope("3", "Test.hold", R"(["300","stay-too"])")) +
                  testsupport::EncodeFrame(1, Envelope("4", "Test.echo", R"(["then"])"))));
  for (const std::string& expected :
       {Result("3", R"({"result":"held"})"), Result("4", R"({"result":"then"})")}) {
    std::optional<testsupport::Frame> frame = conn->ReadFrame(Millis(10000));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Payload, expected);
  }
  EXPECT_EQ(Ask(*conn, Envelope("5", "Test.cancelled")), Result("5", "{}"));
}

TEST_F(CallSettings, WithoutCancelOnDisconnectTheCallOfAClientThatLeftRunsOn) {
  StartWith("");
  auto observer = Connect();
  auto conn = Connect();
  ASSERT_TRUE(observer && conn);
  Send(*conn, Envelope("1", "Test.hold", R"(["1000","kept"])"));
  ASSERT_NE(ReportUntil(*observer, "Test.holding", "kept").find("kept"), std::string::npos);
  conn->Reset();
  // Once the call has been answered at its time, it can no longer be cancelled.
  EXPECT_TRUE(testsupport::BackendReports(backend_->Port()).WaitFor("answered", "kept"));
  EXPECT_EQ(Ask(*observer, Envelope("1", "Test.cancelled")), Result("1", "{}"));
}

bool MakeCertificate(const testenv::TempDir& dir, const std::string& name) {
  return testsupport::MakeCertificate(dir.path(), name);
}

bool MakeCA(const testenv::TempDir& dir, const std::string& name) {
  return testsupport::MakeCA(dir.path(), name);
}

// TLS to a real backend whose certificate, made now, names only backend.test.
TEST_F(CallSettings, TLSToTheBackendIsVerified) {
  testenv::TempDir certs;
  ASSERT_TRUE(MakeCA(certs, "ca") && MakeCA(certs, "other-ca"));
  ASSERT_TRUE(MakeCertificate(certs, "backend.test") && MakeCertificate(certs, "gateway.test"));
  const std::vector<std::string> serverOnly = {"--cert", certs.Path("backend.test.pem"), "--key",
                                               certs.Path("backend.test.key")};
  std::vector<std::string> mutual = serverOnly;
  mutual.insert(mutual.end(), {"--client-ca", certs.Path("ca.pem")});
  auto file = [&](const std::string& key, const std::string& name) {
    return "\"" + key + "\":\"" + certs.Path(name) + "\"";
  };
  const std::string verify = file("TlsCaFile", "ca.pem") + R"(,"TlsServerName":"backend.test")";
  const std::string clientCert =
      "," + file("TlsCertFile", "gateway.test.pem") + "," + file("TlsKeyFile", "gateway.test.key");
  struct Case {
    std::string name;
    std::vector<std::string> backend;
    std::string settings;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"verified", serverOnly, verify, true},
      {"with a client certificate", mutual, verify + clientCert, true},
      {"roots of another CA", serverOnly,
       file("TlsCaFile", "other-ca.pem") + R"(,"TlsServerName":"backend.test")", false},
      {"another server name", serverOnly,
       file("TlsCaFile", "ca.pem") + R"(,"TlsServerName":"wrong.test")", false},
      {"the Ip is not the certificate's name", serverOnly, file("TlsCaFile", "ca.pem"), false},
      {"no client certificate for a backend that requires one", mutual, verify, false},
      {"plain text to a TLS backend", serverOnly, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.settings, {}, c.backend);
    auto conn = Connect();
    ASSERT_TRUE(conn);
    for (int call = 1; call <= 2; ++call) {
      const std::string reply = Ask(*conn, Envelope("1", "Test.echo", R"(["over tls"])"));
      if (c.answered) {
        EXPECT_EQ(reply, Result("1", R"({"result":"over tls"})"));
      } else {
        EXPECT_NE(reply.find(R"("error":{"code":-32000,"message":"rpc error: code = )"),
                  std::string::npos)
            << reply;
        EXPECT_EQ(reply.find("over tls"), std::string::npos) << reply;
      }
    }
  }
}

// The settings hold on every connection of a backend's set and on every backend address: TLS
// secures each of them (told apart at the backend by the gateway's port on each connection), and
// a deadline or metadata goes with a call wherever it is sent.
TEST_F(CallSettings, SettingsHoldOnEveryConnectionAndEveryAddress) {
  testenv::TempDir certs;
  ASSERT_TRUE(MakeCA(certs, "ca") && MakeCertificate(certs, "backend.test"));
  const std::vector<std::string> tlsBackend = {"--cert", certs.Path("backend.test.pem"), "--key",
                                               certs.Path("backend.test.key")};
  const std::string verify =
      R"("TlsCaFile":")" + certs.Path("ca.pem") + R"(","TlsServerName":"backend.test")";

  uint16_t adminPort = 0;  // the gateway's admin listener, for the readiness it reports
  // The replies of `clients` clients that each ask `method` with `params` at the same time.
  auto concurrently = [this](int clients, const std::string& method, const std::string& params) {
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(Connect());
    std::vector<std::string> replies(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      if (!conns[i]) continue;
      threads.emplace_back([&, i] { replies[i] = Ask(*conns[i], Envelope("1", method, params)); });
    }
    for (std::thread& t : threads) t.join();
    return replies;
  };
  auto sequentially = [this](int calls, const std::string& method, const std::string& params) {
    std::vector<std::string> replies;
    auto conn = Connect();
    if (!conn) return replies;
    for (int call = 0; call < calls; ++call) {
      replies.push_back(Ask(*conn, Envelope("1", method, params)));
    }
    return replies;
  };
  // The distinct peers named by replies of Test.peer; every reply must be one.
  auto peers = [](const std::vector<std::string>& replies) {
    std::set<std::string> seen;
    const std::regex peer(R"re(\{"result":"(ipv4:127\.0\.0\.1:[0-9]+)"\})re");
    for (const std::string& reply : replies) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(reply, m, peer)) << reply;
      if (!m.empty()) seen.insert(m[1]);
    }
    return seen;
  };

  struct Case {
    std::string name;
    bool tls;
    std::string settings;  // SECOND stands for the second backend's address
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"TLS over several connections", true, verify + R"(,"Connections":4)",
       [&] { EXPECT_GT(peers(concurrently(8, "Test.peer", R"(["400"])")).size(), 1u); }},
      {"TLS over several addresses", true, verify + R"(,"Addresses":["SECOND"])",
       [&] {
         // An address is skipped until its TLS connection is up, so the second backend may get
         // its first call a few rounds in on a loaded machine; within 5 s it must get one.
         std::set<std::string> seen;
         for (int round = 0; round < 25 && seen.size() < 2; ++round) {
           if (round > 0) std::this_thread::sleep_for(Millis(200));
           seen.merge(peers(sequentially(6, "Test.peer", "[]")));
         }
         EXPECT_EQ(seen.size(), 2u);
       }},
      {"CallTimeout over several connections", false, R"("CallTimeout":1,"Connections":4)",
       [&] {
         for (const std::string& reply : concurrently(6, "Test.hold", R"(["20000","late"])")) {
           EXPECT_EQ(reply, Failure("1", 4, "DeadlineExceeded", "Deadline Exceeded"));
         }
       }},
      {"CallTimeout over several addresses", false, R"("CallTimeout":1,"Addresses":["SECOND"])",
       [&] {
         for (const std::string& reply : sequentially(2, "Test.hold", R"(["20000","late"])")) {
           EXPECT_EQ(reply, Failure("1", 4, "DeadlineExceeded", "Deadline Exceeded"));
         }
         for (const std::string& reply : sequentially(4, "Test.deadline", "[]")) {
           EXPECT_EQ(reply, Result("1", R"({"result":"1"})"));
         }
       }},
      {"admin readiness over TLS", true, verify,
       [&] {
         ASSERT_TRUE(gateway_->WaitForLine(Stream::Stderr, "Admin address: ", Millis(10000)));
         testsupport::RawTcp tcp;
         ASSERT_FALSE(tcp.Connect("127.0.0.1", adminPort));
         ASSERT_FALSE(
             tcp.Send("GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Connection: close\r\n\r\n"));
         auto [response, err] = tcp.ReadResponse(Millis(10000));
         ASSERT_FALSE(err) << err.Text();
         EXPECT_EQ(response.status, 200) << response.Raw();
       }},
      {"client info over several addresses", false,
       R"("ForwardClientInfo":true,"Addresses":["SECOND"])",
       [&] {
         for (const std::string& reply : sequentially(4, "Test.metadata", "[]")) {
           EXPECT_NE(reply.find("x-client-id="), std::string::npos) << reply;
           EXPECT_NE(reply.find("x-peer-address=127.0.0.1:"), std::string::npos) << reply;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = testsupport::TestBackend::Start(c.tls ? tlsBackend : std::vector<std::string>{});
    ASSERT_NE(second, nullptr);
    std::string settings = c.settings;
    if (size_t at = settings.find("SECOND"); at != std::string::npos) {
      settings.replace(at, 6, second->Address());
    }
    adminPort = testsupport::FreePort();
    StartWith(settings, {"CONFIGURATOR_ADMIN_PORT=" + std::to_string(adminPort)},
              c.tls ? tlsBackend : std::vector<std::string>{});
    c.check();
  }
}

// Settings the service cannot honour end start-up: one line naming the setting and the reason,
// then "Config error", and exit status 1.
TEST(CallSettingsConfig, SettingsThatCannotBeHonouredEndStartUp) {
  struct Case {
    std::string settings;
    std::vector<std::string> env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"("ForwardHeaders":["Cookie","Connection"])",
       {},
       R"(ForwardHeaders: "Connection" cannot be forwarded: a hop-by-hop or handshake field)"},
      {R"("ForwardHeaders":["sec-websocket-protocol"])", {}, "\"sec-websocket-protocol\" cannot"},
      {R"("ForwardHeaders":["Proxy-Authorization"])", {}, "\"Proxy-Authorization\" cannot"},
      {R"("ForwardHeaders":["HOST"])", {}, "\"HOST\" cannot"},
      {R"("ForwardHeaders":["te"])", {}, "\"te\" cannot"},
      {R"("ForwardHeaders":["Content-Length"])", {}, "\"Content-Length\" cannot"},
      {R"("ForwardHeaders":["Grpc-Timeout"])", {}, "grpc- are gRPC's own"},
      {R"("ForwardHeaders":[":authority"])", {}, "pseudo-header"},
      {R"("ForwardHeaders":["X Token"])", {}, "\"X Token\" cannot be forwarded: not a valid"},
      {R"("ForwardHeaders":[""])", {}, "not a valid header field name"},
      {R"("ForwardHeaders":["Cookie"],"MaxForwardedBytes":-1)",
       {},
       "MaxForwardedBytes: must not be negative"},
      {"", {"CONFIGURATOR_GRPC_MAXFORWARDEDBYTES=-4096"}, "MaxForwardedBytes: must not be"},
      {"", {"CONFIGURATOR_GRPC_FORWARDHEADERS=[Cookie, Upgrade]"}, "\"Upgrade\" cannot"},
      {R"("TlsCaFile":"/nonexistent/ca.pem")",
       {},
       "TlsCaFile: cannot read /nonexistent/ca.pem: No such file or directory"},
      {R"("TlsCaFile":"EMPTY")", {}, "TlsCaFile: .*/empty.pem is empty"},
      {R"("TlsCaFile":"CA","TlsCertFile":"CA")", {}, "TlsCertFile: needs TlsKeyFile"},
      {R"("TlsCaFile":"CA","TlsCertFile":"CA","TlsKeyFile":"/nonexistent/key.pem")",
       {},
       "TlsKeyFile: cannot read /nonexistent/key.pem"},
      {R"("TlsCertFile":"CA","TlsKeyFile":"CA")", {}, "TlsCertFile: a client certificate needs"},
      {R"("TlsServerName":"backend.test")", {}, "TlsServerName: needs TlsCaFile"},
  };
  for (const Case& c : cases) {
    testenv::TempDir dir;
    const std::string empty = dir.Write("empty.pem", "");
    const std::string readable = dir.Write("ca.pem", "not checked here");
    std::string settings =
        std::regex_replace(c.settings, std::regex("\"EMPTY\""), '"' + empty + '"');
    settings = std::regex_replace(settings, std::regex("\"CA\""), '"' + readable + '"');
    std::string grpc = R"("Ip":"127.0.0.1","Port":50051)";
    if (!settings.empty()) grpc += "," + settings;
    auto p = testsupport::LaunchGateway(
        dir.path(), testsupport::GatewayConfig(testsupport::FreePort(), grpc), c.env);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(Millis(10000)), 1) << c.settings;
    std::vector<std::string> lines = p->Lines(Stream::Stderr);
    ASSERT_EQ(lines.size(), 2u) << c.settings << "\n" << p->Output(Stream::Stderr);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(c.line))) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(" Config error$"))) << lines[1];
  }
}

}  // namespace
