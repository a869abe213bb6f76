// The opening handshake over a real loopback connection: the conditions in their order, the
// answer to a failed one, and the exact 101 answer.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/server/ws_fixture.h"
#include "tests/support/ws_client.h"
#include "websocket/upgrade.h"

namespace servertest {
namespace {

using testsupport::Headers;
using testsupport::RawConn;

// Compared as a whole string, so an extra header or another field order fails the test. The accept
// value belongs to the key dGhlIHNhbXBsZSBub25jZQ== and fits only a request that carries that key.
constexpr const char* kAnswer101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

const std::string kNotGet = "websocket: not a websocket handshake: request method is not GET";
const std::string kNoUpgradeToken =
    "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header";
const std::string kNoWebsocketToken =
    "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header";
const std::string kBadVersion =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
const std::string kBadOrigin = "websocket: 'Origin' header value not allowed";
const std::string kNoKey =
    "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank";

struct HookCall {
  int status;
  std::string reason;
};

class HandshakeTest : public testing::Test {
 protected:
  // The hook made here captures this, so the fixture must stay in place for as long as the server
  // may call it.
  HandshakeTest() : ws_(Options()) {}

  server::Options Options() {
    server::Options options = TestOptions();
    options.OnError = [this](http::Response& response, const http::Request&, int status,
                             const errors::Error& err) {
      // Whatever the hook puts into the response must not reach the peer.
      response.set("X-From-Hook", "1");
      // The lock lets the hook run on a different thread from the test body that reads the calls.
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({status, err.Text()});
    };
    return options;
  }

  // Returns a copy taken under the lock, so a test can look through it while the hook may still
  // add to the original.
  std::vector<HookCall> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // Sends `request` and returns the answer's head and body.
  std::pair<std::string, std::string> Exchange(const std::string& request) {
    // ASSERT macros need a function returning void, so a failed dial is reported with EXPECT and
    // left by hand. The caller then gets two empty strings.
    auto [conn, err] = RawConn::Dial(ws_.Port());
    EXPECT_FALSE(err) << err.Text();
    if (err) return {};
    EXPECT_FALSE(conn->Write(request));
    std::string head = conn->ReadHead();
    size_t length = 0;
    // The 16 skips "Content-Length: " itself, and stoul stops at the carriage return, so
    // "Content-Length: 42" followed by a line end gives 42. Without the header the length stays 0
    // and no body is read.
    if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    return {head, conn->ReadBytes(length)};
  }

  std::mutex mu_;
  std::vector<HookCall> calls_;
  // Declared last so that the mutex and the list exist before the server starts and outlive it
  // when the fixture is destroyed; the hook uses both.
  WsServer ws_;
};

struct RefusedCase {
  const char* name;
  std::string method;
  Headers headers;
  // Seen by the hook alone: the peer gets 503 whatever stands here.
  int hookStatus;
  std::string reason;
};

// GoogleTest finds this by argument lookup and shows the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedHandshakeTest : public HandshakeTest,
                             public testing::WithParamInterface<RefusedCase> {};

// Relies on the built request starting with "GET": those three characters are cut and the method
// put in their place, so "POST" turns "GET /ws" into "POST /ws".
std::string WithMethod(const std::string& method, const Headers& headers) {
  std::string request = testsupport::UpgradeRequest("/ws", headers);
  return method + request.substr(3);
}

TEST_P(RefusedHandshakeTest, Answers503WithTheFirstFailedReason) {
  const RefusedCase& c = GetParam();
  auto [head, body] = Exchange(WithMethod(c.method, c.headers));
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  // The line ends on both sides make the match cover one whole header line, not a part of a longer
  // one.
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-From-Hook"), std::string::npos) << head;
  // Matches the start of every such field name, so a refusal may carry neither an accept value nor
  // a list of versions.
  EXPECT_EQ(head.find("Sec-WebSocket"), std::string::npos) << head;
  EXPECT_EQ(body, "Websocket Error: " + c.reason + "\n");
  std::vector<HookCall> calls = Calls();
  // Exactly one call shows that checking stops at the first failed condition. It must be an ASSERT
  // because the next lines index the list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, c.hookStatus);
  EXPECT_EQ(calls[0].reason, c.reason);
  EXPECT_TRUE(ws_.events.Connects().empty());
}

// The rows with two faults pin the order: PUT with Connection and key blanked still reports the
// method, and a foreign origin with a blank key reports the origin. Methods are compared with
// case, so "get" is refused. Header tokens must match whole, so "upgraded" does not count as
// "upgrade". In "foo bar, websocket" the first element is two words and no valid token, which
// hides the good one after it.
INSTANTIATE_TEST_SUITE_P(
    Conditions, RefusedHandshakeTest,
    testing::Values(
        RefusedCase{"post", "POST", {}, 405, kNotGet},
        RefusedCase{"lower_case_get", "get", {}, 405, kNotGet},
        RefusedCase{"method_decides_first",
                    "PUT",
                    {{"Connection", ""}, {"Sec-WebSocket-Key", ""}},
                    405,
                    kNotGet},
        RefusedCase{"no_connection", "GET", {{"Connection", ""}}, 400, kNoUpgradeToken},
        RefusedCase{"connection_without_upgrade",
                    "GET",
                    {{"Connection", "keep-alive"}},
                    400,
                    kNoUpgradeToken},
        RefusedCase{"websocket_after_non_token",
                    "GET",
                    {{"Upgrade", "foo bar, websocket"}},
                    400,
                    kNoWebsocketToken},
        RefusedCase{
            "upgrade_as_substring", "GET", {{"Connection", "upgraded"}}, 400, kNoUpgradeToken},
        RefusedCase{"no_upgrade", "GET", {{"Upgrade", ""}}, 400, kNoWebsocketToken},
        RefusedCase{"upgrade_other_protocol", "GET", {{"Upgrade", "h2c"}}, 400, kNoWebsocketToken},
        RefusedCase{"no_version", "GET", {{"Sec-WebSocket-Version", ""}}, 400, kBadVersion},
        RefusedCase{"old_version", "GET", {{"Sec-WebSocket-Version", "8"}}, 400, kBadVersion},
        RefusedCase{"foreign_origin", "GET", {{"Origin", "http://evil.example"}}, 403, kBadOrigin},
        RefusedCase{"origin_before_key",
                    "GET",
                    {{"Origin", "http://evil.example"}, {"Sec-WebSocket-Key", ""}},
                    403,
                    kBadOrigin},
        RefusedCase{"no_key", "GET", {{"Sec-WebSocket-Key", ""}}, 400, kNoKey}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Holds no expected answer, since each row must get the same 101.
struct AcceptedCase {
  const char* name;
  Headers headers;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class AcceptedHandshakeTest : public HandshakeTest,
                              public testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedHandshakeTest, AnswersExactly101) {
  auto [conn, err] = RawConn::Dial(ws_.Port());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(conn->Upgrade("/ws", GetParam().headers), kAnswer101);
  // Waits for the connect event instead of reading the list at once, as the answer can reach the
  // peer before the event is recorded.
  EXPECT_TRUE(ws_.events.WaitConnects(1));
  EXPECT_TRUE(Calls().empty());
  // The connection works as a WebSocket.
  ASSERT_FALSE(conn->Write(testsupport::EncodeFrame(1, R"({"protocol":"echo","id":1,"body":2})")));
  // The result is an optional and must be checked before it is dereferenced. The echo protocol
  // returns the message text unchanged, here in a text frame, opcode 1.
  auto frame = conn->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Opcode, 1);
  EXPECT_EQ(frame->Payload, R"({"protocol":"echo","id":1,"body":2})");
}

// Header values that are lists may hold other tokens: "8, 13" passes because 13 is in it, and a
// tab after the comma is skipped. Two Connection fields count together. Offered subprotocols and
// extensions leave no trace, since the answer is compared whole.
INSTANTIATE_TEST_SUITE_P(
    Offers, AcceptedHandshakeTest,
    testing::Values(
        AcceptedCase{"plain", {}},
        AcceptedCase{"connection_list_any_case", {{"Connection", "keep-alive, UPGRADE"}}},
        AcceptedCase{"connection_in_second_header",
                     {{"Connection", "keep-alive"}, {"Connection", "Upgrade"}}},
        AcceptedCase{"tokens_with_tabs", {{"Upgrade", "foo ,\tWebSocket"}}},
        AcceptedCase{"version_list", {{"Sec-WebSocket-Version", "8, 13"}}},
        AcceptedCase{"same_origin", {{"Origin", "http://127.0.0.1"}}},
        AcceptedCase{"subprotocols_and_compression_ignored",
                     {{"Sec-WebSocket-Protocol", "chat, superchat"},
                      {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}}}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

TEST_F(HandshakeTest, AcceptKeyOfALongKeyIsComputedAsGiven) {
  // Ties AcceptKey to a fixed value first; the check below uses AcceptKey for its expected text
  // and could not notice an error in it.
  EXPECT_EQ(websocket::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto [conn, err] = RawConn::Dial(ws_.Port());
  ASSERT_FALSE(err);
  // Forty characters do not encode a 16-byte key, yet the handshake goes through: the key is
  // hashed as text, with no check of its length.
  std::string key(40, 'k');
  std::string head = conn->Upgrade("/ws", {{"Sec-WebSocket-Key", key}});
  EXPECT_NE(head.find("Sec-WebSocket-Accept: " + websocket::AcceptKey(key) + "\r\n"),
            std::string::npos)
      << head;
}

TEST_F(HandshakeTest, LongRequestHeadIsUpgraded) {
  auto [conn, err] = RawConn::Dial(ws_.Port());
  ASSERT_FALSE(err);
  // The cookie alone is larger than 4096 bytes, the default read buffer size, so the head need not
  // fit in one such buffer.
  EXPECT_EQ(conn->Upgrade("/ws", {{"Cookie", std::string(6000, 'c')}}), kAnswer101);
}

// The path must match exactly. The request is turned away before the handshake conditions, so the
// hook is not called.
TEST_F(HandshakeTest, PathWithTrailingSlashIsNotFound) {
  auto [head, body] = Exchange(testsupport::UpgradeRequest("/ws/"));
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(HandshakeTest, DataBeforeTheAnswerClosesWithNothingWritten) {
  auto [conn, err] = RawConn::Dial(ws_.Port());
  ASSERT_FALSE(err);
  // Request and frame go out in one write, so the frame is sent before the client can have seen a
  // 101.
  ASSERT_FALSE(conn->Write(testsupport::UpgradeRequest("/ws") +
                           testsupport::EncodeFrame(1, R"({"protocol":"echo","body":1})")));
  auto rest = conn->ReadToClose();
  ASSERT_TRUE(rest);
  // Empty means that not even a part of the 101, or an error answer, was written before the close.
  EXPECT_EQ(*rest, "");
  EXPECT_TRUE(ws_.events.Connects().empty());
}

}  // namespace
}  // namespace servertest
