// Tokens at the handshake, at the real binary: each kind of token in each place it may come
// (header, cookie, query) is let in with 101 or refused with 401 and its reason, counted under
// reason="auth"; the checks that come before keep their answers; an accepted token's subject and
// claims reach the backend with every call, and a peer cannot pose as someone else.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/raw_tcp.h"
#include "tests/support/scrape.h"
#include "tests/support/test_backend.h"
#include "tests/support/tokens.h"

namespace {

using testsupport::Envelope;
using testsupport::Result;
using testsupport::SigningKey;

// Start writes this secret to its file with a newline after it, while the tests sign with the bare
// text. The HS256 tokens are let in only if the gateway leaves that newline out of the key.
const std::string kSecret = "the-gateway-tests-secret";

// Builds the JSON by pasting, without escaping. An empty `kid` leaves the member out: ("RS256",
// "r1") gives {"alg":"RS256","kid":"r1"}, and ("HS256") gives {"alg":"HS256"}.
std::string Header(const std::string& alg, const std::string& kid = "") {
  return R"({"alg":")" + alg + "\"" + (kid.empty() ? "" : R"(,"kid":")" + kid + "\"") + "}";
}

// Seconds from now, as a NumericDate.
std::string In(int64_t seconds) {
  // The clock is cut to whole seconds, so a token made with In(3) has between two and three
  // seconds left. A negative argument gives a time already past.
  return std::to_string(static_cast<int64_t>(std::time(nullptr)) + seconds);
}

// `extra` is pasted behind the number of `exp`, so it must be empty or begin with a comma. The
// default `exp` is worked out anew at each call, not once for the program. "gateway" stands second
// in "aud", so a token let in also shows that the whole list is searched.
std::string Claims(const std::string& extra = "", const std::string& exp = In(600)) {
  return R"({"sub":"user-1","iss":"https://issuer.test","aud":["other","gateway"],"exp":)" + exp +
         extra + "}";
}

// Fixture whose key pairs are shared by a whole suite, while each test starts a gateway and a
// backend of its own. Counters therefore begin afresh in each test, and a test may replace the key
// file without disturbing the next. Suites derived from this class run the same set-up and
// tear-down, each making its own keys.
class TokenHandshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the keys, which are made in this directory.
    keys_ = new testenv::TempDir;
    // release() hands the key over to a raw static pointer, which TearDownTestSuite deletes. A key
    // that could not be made is null here and is reported by Start.
    rsa_ = SigningKey::Make(keys_->path(), "rsa", 2048).release();
    ec_ = SigningKey::Make(keys_->path(), "ec", 0).release();
    // A second RSA pair that Start leaves out of the JWKS. It can sign a well-formed token under a
    // known kid without matching that kid's key.
    stranger_ = SigningKey::Make(keys_->path(), "stranger", 2048).release();
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete stranger_;
    delete keys_;
  }

  // The gateway with both key files and `auth` as further members of the "auth" section, and
  // `env` as further variables.
  void Start(const std::string& auth = "", const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(rsa_ && ec_ && stranger_) << "openssl made no keys";
    backend_ = testsupport::TestBackend::Start();
    ASSERT_TRUE(backend_);
    const std::string secret = dir_.path() + "/secret";
    // The gateway is given this file at start-up, so it has to be written first. The kids "r1" and
    // "e1" are the ones the tests put in their token headers.
    WriteJwks(testsupport::Jwks({rsa_->Jwk("r1"), ec_->Jwk("e1")}));
    // The unnamed stream is closed at the end of the statement, so the secret is on disk before
    // the gateway starts.
    std::ofstream(secret) << kSecret << "\n";
    port_ = testsupport::FreePort();
    // Neither port is bound yet, so the second request may yield the same number again. It is
    // repeated until the two differ.
    adminPort_ = testsupport::FreePort();
    while (adminPort_ == port_) adminPort_ = testsupport::FreePort();
    // `auth` lands between the "Audience" member and the closing brace, so it must be empty or
    // begin with a comma, as in ,"ForwardClaims":["role"].
    gateway_ = testsupport::StartGateway(
        dir_.path(),
        testsupport::GatewayConfig(
            port_, testsupport::LoopbackBackend(backend_->Port()),
            R"(,"admin":{"Port":)" + std::to_string(adminPort_) + R"(},"auth":{"JwksFile":")" +
                JwksPath() + R"(","HmacSecretFile":")" + secret +
                R"(","TokenCookie":"jwt","Issuer":"https://issuer.test","Audience":"gateway")" +
                auth + "}"),
        env);
    ASSERT_TRUE(gateway_);
    // The address line comes just before listening starts.
    bool listening = false;
    // Up to 100 tries with 50 ms between them, so about five seconds before the test gives up.
    for (int attempt = 0; attempt < 100 && !listening; ++attempt) {
      testsupport::RawTcp probe;
      listening = probe.Connect("127.0.0.1", port_).Ok();
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening);
  }

  std::string JwksPath() const { return dir_.path() + "/jwks.json"; }
  // Opening the stream truncates the file, so the new text replaces the old. It is closed on
  // return, which lets a test send SIGHUP straight afterwards.
  void WriteJwks(const std::string& text) { std::ofstream(JwksPath()) << text; }

  // The answer to a handshake on `path` with `headers`.
  testsupport::HttpResponse Handshake(const std::string& path,
                                      const testsupport::Headers& headers) {
    // Each handshake gets a connection of its own, so one refusal cannot affect the next.
    testsupport::RawTcp tcp;
    if (errors::Error err = tcp.Connect("127.0.0.1", port_)) {
      ADD_FAILURE() << err.Text();
      return {};
    }
    EXPECT_FALSE(tcp.Send(testsupport::UpgradeRequest(path, headers)));
    auto [answer, err] = tcp.ReadResponse();
    EXPECT_FALSE(err) << err.Text();
    return answer;
  }

  // Read from the admin listener's metrics, not from the port under test, so asking adds no
  // handshake to the count.
  double AuthRefusals() {
    return testsupport::Sample(testsupport::HttpOnce(adminPort_, "GET", "/metrics").body,
                               R"(kolvanta_websocket_handshake_failures_total{reason="auth"})");
  }

  // Static because gtest makes a new fixture object for each test, and the keys have to outlive
  // them.
  static testenv::TempDir* keys_;
  static SigningKey* rsa_;
  static SigningKey* ec_;
  static SigningKey* stranger_;
  // Members are destroyed in reverse order: the gateway goes first, then the backend, then the
  // directory holding the files the gateway was given.
  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  std::unique_ptr<testsupport::Process> gateway_;
  uint16_t port_ = 0;
  uint16_t adminPort_ = 0;
};

testenv::TempDir* TokenHandshake::keys_ = nullptr;
SigningKey* TokenHandshake::rsa_ = nullptr;
SigningKey* TokenHandshake::ec_ = nullptr;
SigningKey* TokenHandshake::stranger_ = nullptr;

// Every kind of token is tried in every place, and the reason must not depend on the place. Three
// kinds are let in and ten refused, so three places make 30 refusals for the counter to match at
// the end.
TEST_F(TokenHandshake, EachTokenInEachPlaceIsLetInOrRefusedWithItsReason) {
  Start();
  struct Kind {
    const char* name;
    std::string token;
    std::string reason;  // empty: let in
  };
  // Several rows differ in one detail only. The stranger signs under "r1", so a key is found but
  // does not fit, whereas "r7" finds no key at all. The HS256 row uses the text of the RSA public
  // key as the HMAC secret: a verifier that took the key by kid and the algorithm from the header
  // would accept it.
  const std::vector<Kind> kinds = {
      {"RS256", rsa_->Sign(Header("RS256", "r1"), Claims()), ""},
      {"ES256", ec_->Sign(Header("ES256", "e1"), Claims()), ""},
      {"HS256", testsupport::SignHS256(kSecret, Header("HS256"), Claims()), ""},
      {"expired", rsa_->Sign(Header("RS256", "r1"), Claims("", In(-60))), "token expired"},
      {"not yet valid", rsa_->Sign(Header("RS256", "r1"), Claims(R"(,"nbf":)" + In(60))),
       "token not yet valid"},
      {"wrong issuer",
       rsa_->Sign(Header("RS256", "r1"),
                  R"({"sub":"u","iss":"x","aud":"gateway","exp":)" + In(600) + "}"),
       "wrong issuer"},
      {"wrong audience",
       rsa_->Sign(Header("RS256", "r1"),
                  R"({"sub":"u","iss":"https://issuer.test","aud":"x","exp":)" + In(600) + "}"),
       "wrong audience"},
      {"signed by a stranger", stranger_->Sign(Header("RS256", "r1"), Claims()), "bad signature"},
      {"unknown kid", rsa_->Sign(Header("RS256", "r7"), Claims()), "unknown key"},
      {"alg none", testsupport::CompactToken(Header("none"), Claims(), ""),
       "algorithm not allowed"},
      {"HS256 keyed with the public key",
       testsupport::SignHS256(rsa_->PublicPem(), Header("HS256", "r1"), Claims()), "bad signature"},
      {"no sub",
       rsa_->Sign(Header("RS256", "r1"),
                  R"({"iss":"https://issuer.test","aud":"gateway","exp":)" + In(600) + "}"),
       "malformed token"},
      {"not a token", "not-a-token", "malformed token"},
  };
  struct Place {
    const char* name;
    std::string path;
    testsupport::Headers headers;
  };
  int refused = 0;
  for (const Kind& kind : kinds) {
    // The token is deliberately not the first item: the cookie follows theme=dark and the query
    // parameter follows x=1, so both have to be searched by name.
    const std::vector<Place> places = {
        {"header", "/ws", {{"Authorization", "Bearer " + kind.token}}},
        {"cookie", "/ws", {{"Cookie", "theme=dark; jwt=" + kind.token}}},
        {"query", "/ws?x=1&token=" + kind.token, {}},
    };
    for (const Place& place : places) {
      const testsupport::HttpResponse answer = Handshake(place.path, place.headers);
      const std::string where = std::string(kind.name) + " in the " + place.name;
      if (kind.reason.empty()) {
        EXPECT_EQ(answer.status, 101) << where << "\n" << answer.Raw();
        continue;
      }
      ++refused;
      EXPECT_EQ(answer.status, 401) << where;
      EXPECT_EQ(answer.Header("WWW-Authenticate"), R"(Bearer error="invalid_token")") << where;
      EXPECT_EQ(answer.body, kind.reason + "\n") << where;
    }
  }
  // An exact match shows that each refusal is counted once, and that accepted tokens and the
  // probes made by Start add nothing.
  EXPECT_EQ(AuthRefusals(), refused);
}

TEST_F(TokenHandshake, TheFirstPlaceWinsAndNoTokenGetsTheBareChallenge) {
  Start();
  const std::string good = rsa_->Sign(Header("RS256", "r1"), Claims());
  const std::string expired = rsa_->Sign(Header("RS256", "r1"), Claims("", In(-60)));
  struct Case {
    const char* name;
    std::string path;
    testsupport::Headers headers;
    int status;
    std::string body;
  };
  // The order is header, cookie, query, and the first token found decides. An expired header token
  // beside a good cookie is refused, so there is no falling back. A good cookie beside an expired
  // query token is let in, so the query is not consulted. A cookie named "token" does not count,
  // because the configured name is "jwt".
  const std::vector<Case> cases = {
      {"header before cookie",
       "/ws",
       {{"Authorization", "Bearer " + expired}, {"Cookie", "jwt=" + good}},
       401,
       "token expired\n"},
      {"cookie before query", "/ws?token=" + expired, {{"Cookie", "jwt=" + good}}, 101, ""},
      {"another scheme passed over",
       "/ws?token=" + good,
       {{"Authorization", "Basic dTpw"}},
       101,
       ""},
      {"another cookie's name", "/ws", {{"Cookie", "token=" + good}}, 401, "no token\n"},
      {"nothing", "/ws", {}, 401, "no token\n"},
  };
  for (const Case& c : cases) {
    const testsupport::HttpResponse answer = Handshake(c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    // Only refusals have a reason and a challenge to compare, so the rows with 101 leave `body`
    // empty.
    if (c.status != 401) continue;
    EXPECT_EQ(answer.body, c.body) << c.name;
    // The error attribute belongs to a token that was presented and failed. With no token at all,
    // the challenge is the bare scheme.
    EXPECT_EQ(answer.Header("WWW-Authenticate"),
              c.body == "no token\n" ? "Bearer" : R"(Bearer error="invalid_token")")
        << c.name;
  }
}

TEST_F(TokenHandshake, TheChecksBeforeKeepTheirAnswers) {
  Start();
  // Without a token, each of these is answered as it was before tokens were checked.
  EXPECT_EQ(Handshake("/ws", {{"Origin", "http://elsewhere.test"}}).status, 503);
  EXPECT_EQ(Handshake("/ws", {{"Sec-WebSocket-Version", "12"}}).status, 503);
  EXPECT_EQ(Handshake("/ws", {{"Sec-WebSocket-Key", ""}}).status, 503);
  // None of the three got as far as the token check. Had that check come first, each would have
  // been a 401 and the count 3.
  EXPECT_EQ(AuthRefusals(), 0);
}

TEST_F(TokenHandshake, TheSubjectAndForwardedClaimsReachEveryCall) {
  Start(R"(,"ForwardClaims":["role","Groups","absent","sub"])");
  // "level" is in the token but not in ForwardClaims, and "absent" is listed but not in the token,
  // so neither may show up in the reply.
  const std::string token =
      ec_->Sign(Header("ES256", "e1"), Claims(R"(,"role":"admin","Groups":["a", "b"],"level":3)"));
  // The peer's own x-user-id and x-claim-role are not the token's: they never reach the backend.
  auto [client, err] = testsupport::WsClient::Dial(
      port_, "/ws?token=" + token, {{"X-User-Id", "root"}, {"x-claim-role", "root"}});
  ASSERT_FALSE(err) << err.Text();
  // In these raw strings \n and \" are the two-character escapes of the JSON reply, not real
  // newlines or quotes. The claim name "Groups" arrives in lower case, and its array arrives as
  // JSON without the space the token had.
  const std::string expected =
      Result("1", R"({"result":"x-claim-groups=[\"a\",\"b\"]\nx-claim-role=admin\n)"
                  R"(x-claim-sub=user-1\nx-user-id=user-1"})");
  EXPECT_EQ(testsupport::Ask(*client, Envelope("1", "Test.metadata")), expected);
  EXPECT_EQ(testsupport::Ask(*client, Envelope("1", "Test.metadata")), expected)
      << "every call carries it";
}

TEST_F(TokenHandshake, ForwardedHeadersGoBesideTheIdentity) {
  // The claims come from the "auth" section and the header from an environment variable for the
  // gRpc section, so both sources must end up in the same call's metadata.
  Start(R"(,"ForwardClaims":["role"])", {"CONFIGURATOR_GRPC_FORWARDHEADERS=[X-Trace]"});
  const std::string token =
      testsupport::SignHS256(kSecret, Header("HS256"), Claims(R"(,"role":"reader")"));
  auto [client, err] = testsupport::WsClient::Dial(
      port_, "/ws", {{"Authorization", "Bearer " + token}, {"X-Trace", "t1"}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(testsupport::Ask(*client, Envelope("1", "Test.metadata")),
            Result("1", R"({"result":"x-claim-role=reader\nx-trace=t1\nx-user-id=user-1"})"));
}

TEST_F(TokenHandshake, SIGHUPRotatesTheKeysAndLeavesOpenConnectionsAlone) {
  Start();
  const std::string byOld = rsa_->Sign(Header("RS256", "r1"), Claims());
  // Signed with the pair Start does not publish, under the kid "s1", so this token is refused
  // until the key file is replaced.
  const std::string byNew = stranger_->Sign(Header("RS256", "s1"), Claims());
  // Opened before the rotation and kept, to be used once its signing key is gone.
  auto [open, err] = testsupport::WsClient::Dial(port_, "/ws?token=" + byOld);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Handshake("/ws?token=" + byNew, {}).body, "unknown key\n");

  // The new set holds "s1" alone. "r1" disappears with it, which is why the old token turns into
  // "unknown key" below.
  WriteJwks(testsupport::Jwks({stranger_->Jwk("s1")}));
  ASSERT_EQ(::kill(gateway_->Pid(), SIGHUP), 0);
  // A signal is handled at some later moment, so the test waits for the log line. A handshake made
  // sooner could still be judged by the old keys.
  ASSERT_TRUE(gateway_->WaitForLine(testsupport::Stream::Stderr, "auth: key files read again",
                                    std::chrono::seconds(10)));
  EXPECT_EQ(Handshake("/ws?token=" + byNew, {}).status, 101);
  EXPECT_EQ(Handshake("/ws?token=" + byOld, {}).body, "unknown key\n");
  EXPECT_EQ(testsupport::Ask(*open, Envelope("1", "Test.echo", R"(["still"])")),
            Result("1", R"({"result":"still"})"))
      << "a connection let in by the old keys stays";

  // Not complete JSON, so the reload must fail as a whole and leave "s1" in force.
  WriteJwks("{");
  ASSERT_EQ(::kill(gateway_->Pid(), SIGHUP), 0);
  ASSERT_TRUE(
      gateway_->WaitForLine(testsupport::Stream::Stderr,
                            "auth\\.JwksFile: .*jwks\\.json: not JSON: .*; the keys in use stay",
                            std::chrono::seconds(10)));
  EXPECT_EQ(Handshake("/ws?token=" + byNew, {}).status, 101) << "a file that fails keeps the keys";
}

// --- expiry -------------------------------------------------------------------------------------

// The reading loops a connection may have: one message at a time, or several in flight.
struct Loop {
  // Also becomes the last part of the test's name, where gtest allows only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> env;
  // Calls held at the backend when the token runs out, sent one behind the other.
  std::vector<std::string> held;
};

// gtest finds this function through the namespace of Loop, so it must stay beside the struct.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Loop& loop, std::ostream* out) { *out << loop.name; }

class TokenExpiry : public TokenHandshake {
 protected:
  // A connection with `token`, none on failure.
  std::unique_ptr<testsupport::WsClient> Dial(const std::string& token) {
    auto [client, err] = testsupport::WsClient::Dial(port_, "/ws?token=" + token);
    EXPECT_FALSE(err) << err.Text();
    // A name from a structured binding is not moved implicitly on return, and a unique_ptr cannot
    // be copied, so the move has to be written out.
    return std::move(client);
  }

  std::string Token(const std::string& exp, const std::string& sub = "user-1") {
    return rsa_->Sign(Header("RS256", "r1"),
                      R"({"sub":")" + sub +
                          R"(","iss":"https://issuer.test","aud":"gateway","exp":)" + exp + "}");
  }

  // Asks the backend through `observer` until it has every call of `tags` under way, for at most
  // 5 s; whether it has.
  static bool AllHolding(testsupport::WsClient& observer, const std::vector<std::string>& tags) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const std::string holding = testsupport::Ask(observer, Envelope("1", "Test.holding"));
      bool all = true;
      // A tag counts as found wherever its text occurs in the reply, so no tag may be part of
      // another one.
      for (const std::string& tag : tags) all = all && holding.find(tag) != std::string::npos;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The connection ends with our close frame: 1008, "token expired", within `wait`.
  static void ExpectExpired(testsupport::WsClient& client, std::chrono::milliseconds wait) {
    // Takes the next thing that arrives, so the caller must first read every reply still owed. A
    // leftover reply would show up here as an unexpected message.
    const testsupport::WsRead end = client.Read(wait);
    // The streamed text is evaluated only when the check fails, that is when there is a message,
    // so the dereference is never reached without one.
    EXPECT_FALSE(end.Message) << end.Message->Payload;
    EXPECT_FALSE(end.TimedOut) << "still open";
    EXPECT_EQ(end.CloseCode, 1008) << end.Error;
    EXPECT_EQ(end.CloseReason, "token expired");
  }

  // A refresh with `body` (JSON, as is) under the id `id`.
  static std::string RefreshWith(int id, const std::string& body) {
    // `body` is pasted without quotes, which lets a test send something other than an object.
    return R"({"protocol":"auth","id":)" + std::to_string(id) + R"(,"body":)" + body + "}";
  }
  static std::string Refresh(int id, const std::string& token) {
    return RefreshWith(id, R"({"token":")" + token + R"("})");
  }
};

TEST_F(TokenExpiry, ARefreshMovesTheExpiryToTheNewToken) {
  Start();
  // The test's input: a first token that runs out one to two seconds from now.
  const int64_t firstExpiry = static_cast<int64_t>(std::time(nullptr)) + 2;
  auto client = Dial(Token(std::to_string(firstExpiry)));
  ASSERT_TRUE(client);
  EXPECT_EQ(testsupport::Ask(*client, Refresh(1, Token(In(600)))),
            R"({"protocol":"auth","id":1,"body":{"result":"ok"}})");

  // A sleep that is the input: until a second past the first token's expiry.
  while (std::time(nullptr) <= firstExpiry + 1) {
    // With a first expiry of T the loop ends once the clock shows T+2, so a connection still bound
    // to the first token would be closed by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(testsupport::Ask(*client, Envelope("2", "Test.echo", R"(["later"])")),
            Result("2", R"({"result":"later"})"))
      << "the connection outlives the first token";

  // Moved, not lifted: a refresh with a token that runs out sooner brings the end nearer.
  EXPECT_EQ(testsupport::Ask(*client, Refresh(3, Token(In(2)))),
            R"({"protocol":"auth","id":3,"body":{"result":"ok"}})");
  // The last token has at most two seconds left and the wait allows six. Had the ten-minute expiry
  // stayed in force, this read would time out.
  ExpectExpired(*client, std::chrono::milliseconds(6000));
}

TEST_F(TokenExpiry, ARefusedRefreshIsAnsweredWithItsReasonAndTheOldExpiryStands) {
  Start();
  // The test's input: a token that runs out two to three seconds from now. Every refused token
  // but the expired one is good for ten minutes, so one taken would keep the connection open.
  auto client = Dial(Token(In(3)));
  ASSERT_TRUE(client);
  // The same claims as a good refresh, so that the row signed by the stranger fails on its
  // signature alone.
  const std::string goodClaims =
      R"({"sub":"user-1","iss":"https://issuer.test","aud":"gateway","exp":)" + In(600) + "}";
  struct Case {
    const char* name;
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another subject", R"({"token":")" + Token(In(600), "user-2") + R"("})", "another subject"},
      {"expired", R"({"token":")" + Token(In(-60)) + R"("})", "token expired"},
      {"bad signature",
       R"({"token":")" + stranger_->Sign(Header("RS256", "r1"), goodClaims) + R"("})",
       "bad signature"},
      {"wrong audience",
       R"({"token":")" +
           rsa_->Sign(
               Header("RS256", "r1"),
               R"({"sub":"user-1","iss":"https://issuer.test","aud":"x","exp":)" + In(600) + "}") +
           R"("})",
       "wrong audience"},
      {"not a token", R"({"token":"not-a-token"})", "malformed token"},
      {"a token that is not a string", R"({"token":7})", "malformed token"},
      {"no token", R"({"tokens":"x"})", "no token"},
      {"not an object", R"("just text")", "no token"},
  };
  // The ids run from 1 to 8, one for each row, and every answer must carry the id of its own
  // request. The echo below goes on with 9.
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    EXPECT_EQ(testsupport::Ask(*client, RefreshWith(id, c.body)),
              R"({"protocol":"auth","id":)" + std::to_string(id) +
                  R"(,"error":{"code":-32001,"message":")" + c.reason + R"("},"body":null})")
        << c.name;
  }
  EXPECT_EQ(testsupport::Ask(*client, Envelope("9", "Test.echo", R"(["open"])")),
            Result("9", R"({"result":"open"})"))
      << "a refused refresh leaves the connection open";
  // The eight refusals must not have moved the end: the close still comes from the first token,
  // well within the eight seconds allowed.
  ExpectExpired(*client, std::chrono::milliseconds(8000));
}

class ExpiryInEachLoop : public TokenExpiry, public ::testing::WithParamInterface<Loop> {};

// The token runs out after two to three seconds while the calls are held for five. The replies
// must therefore arrive after the expiry and before the close frame, and in the order the calls
// were sent.
TEST_P(ExpiryInEachLoop, TheConnectionClosesWith1008AfterTheRepliesOwed) {
  Start("", GetParam().env);
  // A second connection with a ten-minute token. It reports what the backend is holding while the
  // other one is busy, and shows at the end that one connection's expiry does not touch another.
  auto observer = Dial(Token(In(600)));
  // The test's input: a token that runs out two to three seconds from now, under calls the
  // backend holds for five.
  auto client = Dial(Token(In(3)));
  ASSERT_TRUE(observer && client);
  int id = 0;
  for (const std::string& tag : GetParam().held) {
    ASSERT_FALSE(client->Send(Envelope(++id, "Test.hold", R"(["5000",")" + tag + R"("])")));
  }
  // Without this wait the token could run out before a call was under way, and the test would no
  // longer be about replies owed.
  ASSERT_TRUE(AllHolding(*observer, GetParam().held)) << "the calls never reached the backend";
  for (int i = 1; i <= id; ++i) {
    const testsupport::WsRead reply = client->Read(std::chrono::milliseconds(10000));
    ASSERT_TRUE(reply.Message) << "no reply " << i << ": " << reply.Error;
    EXPECT_EQ(reply.Message->Payload, Result(std::to_string(i), R"({"result":"held"})"));
  }
  // Started only after all replies are read, so the close frame has to be the next thing on the
  // connection.
  ExpectExpired(*client, std::chrono::milliseconds(5000));
  EXPECT_EQ(testsupport::Ask(*observer, Envelope("1", "Test.echo", R"(["on"])")),
            Result("1", R"({"result":"on"})"))
      << "a connection whose token holds stays";
}

// The one-at-a-time loop holds a single call. The pipelined one holds two, within its limit of 4,
// so both are at the backend together when the token runs out.
INSTANTIATE_TEST_SUITE_P(BothReadingLoops, ExpiryInEachLoop,
                         ::testing::Values(Loop{"OneAtATime", {}, {"alone"}},
                                           Loop{"Pipelined",
                                                {"CONFIGURATOR_WEBSOCKET_MAXINFLIGHT=4"},
                                                {"first", "second"}}),
                         [](const ::testing::TestParamInfo<Loop>& info) {
                           return std::string(info.param.name);
                         });

// Without a key file there are no tokens, and "auth" is a protocol like any other unknown one.
TEST(TokenRefreshWithoutAuth, AuthEndsTheConnectionAsAnUnknownProtocolDoes) {
  testenv::TempDir dir;
  auto backend = testsupport::TestBackend::Start();
  ASSERT_TRUE(backend);
  const uint16_t port = testsupport::FreePort();
  // The configuration has no "auth" section, so the same envelope that refreshes a token elsewhere
  // has no meaning here.
  auto gateway = testsupport::StartGateway(
      dir.path(), testsupport::GatewayConfig(port, testsupport::LoopbackBackend(backend->Port())));
  ASSERT_TRUE(gateway);
  // The outcome of the first round, kept as the yardstick for the second. The test thus fixes no
  // close code of its own, only that both protocols end alike.
  std::optional<testsupport::WsRead> unknown;
  // "nope" has to come first, since its result is what "auth" is compared with. Each gets a new
  // connection because the message ends the one it is sent on.
  for (const std::string protocol : {"nope", "auth"}) {
    auto client = testsupport::DialGateway(port);
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->Send(R"({"protocol":")" + protocol + R"(","id":1,"body":{"token":"x"}})"));
    const testsupport::WsRead end = client->Read(std::chrono::milliseconds(5000));
    EXPECT_FALSE(end.Message) << protocol << ": " << end.Message->Payload;
    EXPECT_FALSE(end.TimedOut) << protocol << ": still open";
    if (!unknown) {
      unknown = end;
      continue;
    }
    EXPECT_EQ(end.CloseCode, unknown->CloseCode) << protocol;
    EXPECT_EQ(end.Error, unknown->Error) << protocol;
  }
}

}  // namespace
