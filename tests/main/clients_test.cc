// The real binary with the settings for production clients and listeners: the origin allow-list,
// several messages in flight per client, the header timeout and the connection limit.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/raw_tcp.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Envelope;
using testsupport::Process;
using testsupport::RawConn;
using testsupport::Stream;
using testsupport::WsClient;
using Millis = std::chrono::milliseconds;

// The reply whose result is the string `result`.
std::string Result(const std::string& id, const std::string& result) {
  // The text goes between the quotes unescaped, so it must hold no quote or backslash. Result("2",
  // "a") passes the body {"result":"a"} on to the shared helper.
  return testsupport::Result(id, R"({"result":")" + result + "\"}");
}

// The gateway with a real backend; `websocket` and `limits` are the members of those sections.
class Gateway : public ::testing::Test {
 protected:
  // Both sections arrive as bare members without braces, so an empty string gives {} and leaves
  // that section's settings unset. The ASSERT macros return from this method alone, which is why
  // each test wraps the call in ASSERT_NO_FATAL_FAILURE: without it a test would carry on with no
  // gateway behind port_.
  void Start(const std::string& websocket, const std::string& limits = "",
             const std::vector<std::string>& env = {}) {
    // The backend has to be up before the gateway is launched, because its port is written into
    // the gateway's configuration.
    backend_ = testsupport::TestBackend::Start();
    ASSERT_NE(backend_, nullptr);
    port_ = testsupport::FreePort();
    gateway_ = testsupport::StartGateway(
        dir_.path(),
        R"({"server":{"Ip":"127.0.0.1","Port":)" + std::to_string(port_) + R"(},"websocket":{)" +
            websocket + R"(},"limits":{)" + limits + R"(},"gRpc":{"Ip":"127.0.0.1","Port":)" +
            std::to_string(backend_->Port()) + "}}",
        env);
    ASSERT_TRUE(gateway_);
    // The address line comes just before listening starts.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Connect returns an error that is true on failure, so the first attempt without one ends
      // the wait. A new socket is taken for each attempt. A hundred pauses of 50 ms allow about
      // five seconds before the test fails.
      testsupport::RawTcp probe;
      if (!probe.Connect("127.0.0.1", port_)) return;
      std::this_thread::sleep_for(Millis(50));
    }
    FAIL() << "the gateway does not listen";
  }

  // A method that returns a value cannot use ASSERT, so a failed dial is recorded with EXPECT and
  // the pointer is handed back as it is. Callers check it with ASSERT_TRUE before using it.
  std::unique_ptr<WsClient> Dial(const testsupport::Headers& headers = {}) {
    auto [client, err] = WsClient::Dial(port_, "/ws", headers);
    EXPECT_FALSE(err) << err.Text();
    // The move is needed: `client` is a structured binding, which a return statement does not move
    // by itself, and a unique_ptr cannot be copied.
    return std::move(client);
  }

  // The next `count` replies, or fewer when the connection ends first.
  static std::vector<std::string> Replies(WsClient& client, size_t count) {
    std::vector<std::string> replies;
    while (replies.size() < count) {
      // The 15 seconds are for each read, not for the whole batch. A read that times out also ends
      // the loop, so a missing reply shows up as a shorter vector in the caller's comparison
      // rather than as a hang.
      testsupport::WsRead read = client.Read(Millis(15000));
      if (!read.Message) break;
      replies.push_back(read.Message->Payload);
    }
    return replies;
  }

  // Members are destroyed in reverse order, so the gateway's process object goes first, then the
  // backend it calls, and the directory it was started in last. Keep this order when adding
  // members.
  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> gateway_;
};

// --- websocket.AllowedOrigins ------------------------------------------------------------------

TEST_F(Gateway, AllowedOriginsReplaceTheSameOriginRule) {
  ASSERT_NO_FATAL_FAILURE(
      Start(R"("AllowedOrigins":["https://app.example.com","https://*.example.net:8443"])"));
  // The final newline is part of the body. The size of this string is used twice below, for the
  // expected Content-Length and for the number of bytes to read.
  const std::string refused = "Websocket Error: websocket: 'Origin' header value not allowed\n";
  struct Case {
    const char* origin;  // empty: no Origin field
    bool accepted;
  };
  // The wildcard stands for one or more labels, so a.b.example.net passes while example.net itself
  // does not. Scheme and host are compared without regard to case. The port has to agree as
  // written: leaving out 8443 is refused, and so is adding :443 to an entry that names no port,
  // although 443 is the default for https.
  const std::vector<Case> cases = {
      {"", true},
      {"https://app.example.com", true},
      {"HTTPS://APP.EXAMPLE.COM", true},
      {"https://a.b.example.net:8443", true},
      {"https://example.net:8443", false},
      {"https://a.example.net", false},
      {"https://app.example.com:443", false},
      {"http://app.example.com", false},
      // The same-origin rule no longer applies: the gateway's own origin is not on the list.
      {"http://127.0.0.1", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    auto [conn, err] = RawConn::Dial(port_);
    ASSERT_FALSE(err) << err.Text();
    testsupport::Headers headers;
    // This looks at the first character: for "" it is the terminating zero, so no Origin field is
    // sent at all, which is a different request from one with an empty Origin.
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    std::string head = conn->Upgrade("/ws", headers);
    if (c.accepted) {
      // With a start position of 0, rfind can match at the beginning only, which makes this a
      // prefix test.
      EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << c.origin << head;
      continue;
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << c.origin << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(refused.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(conn->ReadBytes(refused.size()), refused) << c.origin;
  }
}

TEST_F(Gateway, AllowedOriginsFromAVariableAsAYAMLSequence) {
  // Both sections stay empty in the file, so the list can come from the environment variable
  // alone. One entry is plain and one is quoted, to show that both YAML forms are read.
  ASSERT_NO_FATAL_FAILURE(Start(
      "", "", {R"(CONFIGURATOR_WEBSOCKET_ALLOWEDORIGINS=[https://a.test, "https://*.b.test"])"}));
  for (const auto& [origin, status] : std::vector<std::pair<std::string, std::string>>{
           {"https://a.test", "101"}, {"https://x.b.test", "101"}, {"https://b.test", "503"}}) {
    auto [conn, err] = RawConn::Dial(port_);
    ASSERT_FALSE(err) << err.Text();
    // "HTTP/1.1 " has 9 characters and the status 3, so the first 12 hold everything up to the
    // reason phrase.
    EXPECT_EQ(conn->Upgrade("/ws", {{"Origin", origin}}).substr(0, 12), "HTTP/1.1 " + status)
        << origin;
  }
}

// A lone star lets through even values that are not origins, such as "null" or free text, so the
// value is not required to parse first.
TEST_F(Gateway, AnyOriginWithAStar) {
  ASSERT_NO_FATAL_FAILURE(Start(R"("AllowedOrigins":["*"])"));
  for (const char* origin : {"https://anything.test", "null", "not an origin"}) {
    auto [conn, err] = RawConn::Dial(port_);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(conn->Upgrade("/ws", {{"Origin", origin}}).substr(0, 12), "HTTP/1.1 101") << origin;
  }
}

// --- websocket.MaxInFlight -----------------------------------------------------------------------

TEST_F(Gateway, InFlightRepliesComeInMessageOrder) {
  // Nine messages are sent against eight slots, so the last one also has to wait for a place. The
  // first call is the slowest at 400 ms: the echoes and the shorter sleeps are done before it, and
  // their replies must be held back until its own has gone out.
  ASSERT_NO_FATAL_FAILURE(Start(R"("MaxInFlight":8)"));
  auto client = Dial();
  ASSERT_TRUE(client);
  const std::vector<std::string> requests = {
      Envelope("1", "Test.sleep", R"(["400"])"),
      Envelope("2", "Test.echo", R"(["a"])"),
      Envelope("3", "Test.sleep", R"(["100"])"),
      Envelope("4", "Test.status", R"(["5","gone"])"),
      Envelope("5", "Test.empty"),
      Envelope("6", "Test.echo", "[1]"),
      Envelope("7", "Test.sleep", R"(["200"])"),
      Envelope("8", "Test.echo", R"(["b"])"),
      Envelope("9", "Test.echo", R"(["c"])"),
  };
  for (const std::string& r : requests) ASSERT_FALSE(client->Send(r));
  // The failures take their turn like the successes. Message 4 carries an error from the backend
  // and message 6 has params that do not decode, yet neither overtakes the sleeping message 1 nor
  // stops messages 7 to 9 from being answered.
  const std::vector<std::string> want = {
      Result("1", "slept"),
      Result("2", "a"),
      Result("3", "slept"),
      R"({"protocol":"jsonrpc","id":4,"error":{"code":-32000,"message":"rpc error: code = NotFound desc = gone","data":{"code":5,"message":"gone"}},"body":null})",
      R"({"protocol":"jsonrpc","id":5,"body":{}})",
      R"({"protocol":"jsonrpc","id":6,"error":{"code":-32700,"message":"json: cannot unmarshal number into string in \"params\" at offset 32"},"body":null})",
      Result("7", "slept"),
      Result("8", "b"),
      Result("9", "c"),
  };
  EXPECT_EQ(Replies(*client, want.size()), want);
  // The comparison above stops reading after nine replies, so a duplicate would go unnoticed
  // without this extra read. It expects 300 ms of silence on a connection that is still open.
  EXPECT_TRUE(client->Read(Millis(300)).TimedOut) << "more replies than messages";
}

// The backend's "meet" answers "met" only when that many calls wait at once, so these show how
// many messages of one client are handled at the same time without timing anything.
TEST_F(Gateway, UpToMaxInFlightMessagesAreHandledAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(R"("MaxInFlight":3)"));
  auto client = Dial();
  ASSERT_TRUE(client);
  // Each call needs two others waiting beside it. Handled one after another, or two at a time,
  // they would answer "alone".
  for (const char* id : {"1", "2", "3"}) {
    ASSERT_FALSE(client->Send(Envelope(id, "Test.meet", R"(["3","10000"])")));
  }
  EXPECT_EQ(Replies(*client, 3),
            (std::vector<std::string>{Result("1", "met"), Result("2", "met"), Result("3", "met")}));

  // A fourth message waits, unread, until a slot is free: with three slots four never meet.
  for (const char* id : {"4", "5", "6", "7"}) {
    ASSERT_FALSE(client->Send(Envelope(id, "Test.meet", R"(["4","1000"])")));
  }
  // At most three of these are waiting at any moment. When message 4 is answered, message 7 can
  // take its slot, but then 5, 6 and 7 are still only three.
  EXPECT_EQ(Replies(*client, 4),
            (std::vector<std::string>{Result("4", "alone"), Result("5", "alone"),
                                      Result("6", "alone"), Result("7", "alone")}));
}

TEST_F(Gateway, WithoutMaxInFlightMessagesAreHandledOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  auto client = Dial();
  ASSERT_TRUE(client);
  for (const char* id : {"1", "2"}) {
    ASSERT_FALSE(client->Send(Envelope(id, "Test.meet", R"(["2","500"])")));
  }
  // Two calls at once would be enough for "met". Both answer "alone" because the second message is
  // not handled until the first has its reply, which is the behaviour when the setting is absent.
  EXPECT_EQ(Replies(*client, 2),
            (std::vector<std::string>{Result("1", "alone"), Result("2", "alone")}));
}

TEST_F(Gateway, AnUndispatchableMessageEndsTheClientAfterTheRepliesBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(Start(R"("MaxInFlight":4)"));
  // One ending names an unknown protocol and the other lacks its body. Each closes the connection,
  // so the loop dials a new client for each.
  for (const std::string& ending : {std::string(R"({"protocol":"other","id":3,"body":{}})"),
                                    std::string(R"({"protocol":"jsonrpc","id":3})")}) {
    auto client = Dial();
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->Send(Envelope("1", "Test.sleep", R"(["300"])")));
    ASSERT_FALSE(client->Send(Envelope("2", "Test.echo", R"(["x"])")));
    // The sleep of message 1 is still running when this arrives, so the gateway must let it finish
    // before it closes. Message 4 follows to show that nothing after the bad message is answered.
    // The result of sending it is ignored because the connection may be gone by then.
    ASSERT_FALSE(client->Send(ending));
    (void)client->Send(Envelope("4", "Test.echo", R"(["never"])"));
    EXPECT_EQ(Replies(*client, 2),
              (std::vector<std::string>{Result("1", "slept"), Result("2", "x")}))
        << ending;
    // No message and no timeout together mean that the connection has ended. The payload in the
    // failure text is read only when the expectation fails, that is, when there is a message to
    // read.
    testsupport::WsRead read = client->Read(Millis(5000));
    EXPECT_FALSE(read.Message) << ending << " got " << read.Message->Payload;
    EXPECT_FALSE(read.TimedOut) << ending << ": the connection stays open";
  }
}

TEST_F(Gateway, InFlightKeepsTheReadDeadlineAndTheSizeLimit) {
  // ReadTimeout is in seconds and the calls below sleep for milliseconds: at 1500 and 2500 ms both
  // outlast the one second allowed.
  ASSERT_NO_FATAL_FAILURE(Start(R"("MaxInFlight":4,"ReadTimeout":1,"MaxMessageSize":200)"));
  // Calls longer than the read timeout: the client waits for us, which does not count.
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(Envelope("1", "Test.sleep", R"(["1500"])")));
  ASSERT_FALSE(client->Send(Envelope("2", "Test.sleep", R"(["2500"])")));
  EXPECT_EQ(Replies(*client, 2),
            (std::vector<std::string>{Result("1", "slept"), Result("2", "slept")}));
  // Then silence for longer than the read timeout ends it.
  testsupport::WsRead read = client->Read(Millis(5000));
  EXPECT_FALSE(read.Message);
  EXPECT_FALSE(read.TimedOut) << "a silent client stays connected";

  auto big = Dial();
  ASSERT_TRUE(big);
  // 200 bytes in all, the limit.
  const std::string largest = Envelope("1", "Test.echo", "[\"" + std::string(127, 'x') + "\"]");
  // The argument takes 127 + 4 = 131 bytes with its brackets and quotes, and the envelope around
  // it the other 69. The check stops the test if the envelope's form changes, since the limit
  // would then no longer be met exactly.
  ASSERT_EQ(largest.size(), 200u);
  ASSERT_FALSE(big->Send(largest));
  EXPECT_EQ(Replies(*big, 1), (std::vector<std::string>{Result("1", std::string(127, 'x'))}));
  // One more x makes 201 bytes, as the id is still a single digit. 1009 is the WebSocket close
  // code for a message that is too big.
  ASSERT_FALSE(big->Send(Envelope("2", "Test.echo", "[\"" + std::string(128, 'x') + "\"]")));
  read = big->Read(Millis(5000));
  EXPECT_FALSE(read.Message);
  EXPECT_EQ(read.CloseCode, 1009);
}

// --- limits.HeaderTimeout ----------------------------------------------------------------------

TEST_F(Gateway, HeaderTimeoutClosesIncompleteHeadsOnly) {
  ASSERT_NO_FATAL_FAILURE(Start("", R"("HeaderTimeout":1)"));
  // Three states without a complete head are set up: nothing sent, a head that lacks its closing
  // blank line, and a kept-alive connection that has been answered once and has not begun a second
  // request.
  testsupport::RawTcp silent;
  ASSERT_FALSE(silent.Connect("127.0.0.1", port_));
  testsupport::RawTcp halfSent;
  ASSERT_FALSE(halfSent.Connect("127.0.0.1", port_));
  ASSERT_FALSE(halfSent.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  testsupport::RawTcp keptAlive;
  ASSERT_FALSE(keptAlive.Connect("127.0.0.1", port_));
  ASSERT_FALSE(keptAlive.Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = keptAlive.ReadResponse();
  ASSERT_FALSE(answer.second) << answer.second.Text();
  EXPECT_EQ(answer.first.status, 404);
  auto upgraded = Dial();
  ASSERT_TRUE(upgraded);

  for (testsupport::RawTcp* conn : {&silent, &halfSent, &keptAlive}) {
    // An empty string means that the gateway closes without writing any answer. PeerClosed then
    // tells a real close from a read that merely ran out of its five seconds.
    EXPECT_EQ(conn->ReadUntilClose(Millis(5000)), "");
    EXPECT_TRUE(conn->PeerClosed());
  }
  // By now the upgraded connection has been idle longer than the header timeout.
  ASSERT_FALSE(upgraded->Send(Envelope("1", "Test.echo", R"(["still"])")));
  EXPECT_EQ(Replies(*upgraded, 1), (std::vector<std::string>{Result("1", "still")}));
}

// --- limits.MaxConnections ---------------------------------------------------------------------

// The status of one GET on `conn`, kept alive unless `close`; 0 when no answer came.
int Get(testsupport::RawTcp& conn, bool close = false) {
  std::string request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) request += "Connection: close\r\n";
  // Send returns an error, true on failure. The added blank line ends the head. An HTTP/1.1
  // connection stays open by default, so leaving out the Connection field is what lets callers ask
  // again on the same one.
  if (conn.Send(request + "\r\n")) return 0;
  auto [response, err] = conn.ReadResponse();
  return err ? 0 : response.status;
}

// Connects until the gateway serves the connection (a closing one may still hold its place for
// a moment); 0 when it never does.
int ConnectServed(testsupport::RawTcp& conn, uint16_t port) {
  // Only a 503 is tried again, up to 50 times with 100 ms between, about five seconds. Any other
  // outcome returns at once, including 0 for a failed connect or a missing answer. When every
  // attempt is refused the result is the last 503, so comparing with 404 fails there too.
  int status = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // A refused connection is closed by the gateway, so each attempt starts from a new socket.
    // This also drops whatever connection the caller's object held before.
    conn = testsupport::RawTcp();
    if (conn.Connect("127.0.0.1", port)) return 0;
    status = Get(conn);
    if (status != 503) return status;
    std::this_thread::sleep_for(Millis(100));
  }
  return status;
}

TEST_F(Gateway, MaxConnectionsRefusesOneMoreUntilOneCloses) {
  ASSERT_NO_FATAL_FAILURE(Start("", R"("MaxConnections":2)"));
  auto upgraded = Dial();
  ASSERT_TRUE(upgraded);
  testsupport::RawTcp http;
  ASSERT_EQ(ConnectServed(http, port_), 404);

  // The ASSERTs inside leave the lambda only, not the test. The result of Send is ignored because
  // the gateway may refuse and close before the request is written; the refusal itself is what
  // counts.
  auto expectRefused = [this] {
    testsupport::RawTcp extra;
    ASSERT_FALSE(extra.Connect("127.0.0.1", port_));
    (void)extra.Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto [refused, err] = extra.ReadResponse();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(refused.head.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused.head;
    EXPECT_EQ(refused.Header("Retry-After"), "1");
    EXPECT_EQ(refused.body, "too many connections");
    EXPECT_EQ(extra.ReadUntilClose(Millis(5000)), "");
    EXPECT_TRUE(extra.PeerClosed());
  };
  // Asking twice shows that a refused connection neither takes up a place nor frees one.
  expectRefused();
  expectRefused();
  auto [ws, wsErr] = WsClient::Dial(port_);
  EXPECT_TRUE(wsErr) << "a third WebSocket was upgraded";

  // The connections already open go on.
  ASSERT_FALSE(upgraded->Send(Envelope("1", "Test.echo", R"(["open"])")));
  EXPECT_EQ(Replies(*upgraded, 1), (std::vector<std::string>{Result("1", "open")}));
  EXPECT_EQ(Get(http), 404);

  // A closed HTTP connection gives its place up...
  http.Close();
  // The gateway may notice the close a moment later, hence the retrying helper in place of a
  // single connect. The refusal that follows shows that exactly one place came free and is taken
  // again.
  ASSERT_EQ(ConnectServed(http, port_), 404);
  expectRefused();
  // ...and so does a closed WebSocket.
  upgraded.reset();
  testsupport::RawTcp next;
  EXPECT_EQ(ConnectServed(next, port_), 404);
  expectRefused();
}

// --- settings the gateway cannot honour ----------------------------------------------------------

TEST(Settings, UnusableValuesEndStartUpNamingTheSetting) {
  // `line` is the whole message without its timestamp, compared exactly. The other members are the
  // pieces of configuration that provoke it.
  struct Case {
    std::string websocket;
    std::string limits;
    std::vector<std::string> env;
    std::string line;
  };
  // Bad values are given both in the file and through environment variables, and must be named
  // alike. In lists a good entry comes before the bad one, so the message has to quote the right
  // entry. MessageBurst of -1 is paired with a rate, because a burst without one is refused for a
  // different reason, as its own case shows.
  const std::vector<Case> cases = {
      {R"("AllowedOrigins":["https://a.test","https://b.test/"])",
       "",
       {},
       R"(websocket.AllowedOrigins: "https://b.test/": an origin has no user, path, query or fragment)"},
      {"",
       "",
       {"CONFIGURATOR_WEBSOCKET_ALLOWEDORIGINS=[a.test]"},
       R"(websocket.AllowedOrigins: "a.test": it has no scheme (scheme://host[:port]))"},
      {R"("MaxInFlight":-1)", "", {}, "websocket.MaxInFlight: must not be negative"},
      {"",
       R"("HeaderTimeout":-1)",
       {},
       "limits.HeaderTimeout: must be from 0 to 2147483647 seconds"},
      {"",
       "",
       {"CONFIGURATOR_LIMITS_MAXCONNECTIONS=-5"},
       "limits.MaxConnections: must not be negative"},
      {"",
       R"("MessagesPerSecond":-0.5)",
       {},
       "limits.MessagesPerSecond: must be a number from 0 up"},
      {"",
       R"("MessagesPerSecond":1,"MessageBurst":-1)",
       {},
       "limits.MessageBurst: must not be negative"},
      {"", R"("MessageBurst":5)", {}, "limits.MessageBurst: needs limits.MessagesPerSecond"},
      {"",
       R"("ConnectionsPerAddress":-1)",
       {},
       "limits.ConnectionsPerAddress: must not be negative"},
      {"",
       R"("TrustedProxies":["127.0.0.1","10.0.0.0/40"])",
       {},
       R"(limits.TrustedProxies: "10.0.0.0/40": the prefix length is above 32)"},
      {"",
       "",
       {"CONFIGURATOR_LIMITS_TRUSTEDPROXIES=[proxy.local]"},
       R"(limits.TrustedProxies: "proxy.local": not an IPv4 or IPv6 address)"},
  };
  for (const Case& c : cases) {
    testenv::TempDir dir;
    auto process = testsupport::LaunchGateway(
        dir.path(),
        R"({"server":{"Ip":"127.0.0.1","Port":)" + std::to_string(testsupport::FreePort()) +
            R"(},"websocket":{)" + c.websocket + R"(},"limits":{)" + c.limits +
            R"(},"gRpc":{"Ip":"127.0.0.1","Port":50051}})",
        c.env);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->Wait(Millis(10000)), 1) << c.line;
    std::vector<std::string> lines = process->Lines(Stream::Stderr);
    // This must be an ASSERT, since the next lines index both elements.
    ASSERT_EQ(lines.size(), 2u) << c.line << "\n" << process->Output(Stream::Stderr);
    // Each line starts with the date and time: "2006/01/02 15:04:05 ".
    EXPECT_EQ(lines[0].substr(20), c.line);
    EXPECT_EQ(lines[1].substr(20), "Config error");
  }
}

}  // namespace
