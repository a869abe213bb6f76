// limits.ConnectionsPerAddress and limits.TrustedProxies at the real binary: connections counted
// per client address, the client found in X-Forwarded-For only behind a trusted proxy, and that
// address carried as x-peer-address.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/admin_gateway.h"
#include "tests/support/envelopes.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/scrape.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Ask;
using testsupport::Envelope;
using testsupport::RawConn;
using testsupport::WsClient;
using Millis = std::chrono::milliseconds;

constexpr char kRefusal[] = "too many connections from this address";

class AddressLimit : public ::testing::Test {
 protected:
  // The gateway with `limits` as the members of its section; every call carries x-peer-address.
  void Start(const std::string& limits) {
    testsupport::AdminGateway started = testsupport::StartAdminGateway(
        dir_.path(), R"(,"ForwardClientInfo":true)", R"(,"limits":{)" + limits + "}");
    backend_ = std::move(started.backend);
    port_ = started.port;
    adminPort_ = started.adminPort;
    gateway_ = std::move(started.gateway);
    ASSERT_TRUE(gateway_);
    // Waits until the gateway listens; the probe's connection is gone again at once.
    ASSERT_TRUE(testsupport::DialGateway(port_));
    ASSERT_TRUE(testsupport::Eventually([&] { return ConnectionsOpen() == 0; }, Millis(5000)));
  }

  // A client whose handshake carries `forwardedFor` (none when empty); null when refused.
  std::unique_ptr<WsClient> Connect(const std::string& forwardedFor = "") {
    testsupport::Headers headers;
    if (!forwardedFor.empty()) headers.emplace_back("X-Forwarded-For", forwardedFor);
    auto [client, err] = WsClient::Dial(port_, "/ws", headers);
    return err ? nullptr : std::move(client);
  }

  // Empty when the handshake with `forwardedFor` is refused exactly as the limit refuses, else
  // what came instead.
  std::string Refused(const std::string& forwardedFor = "") {
    auto [conn, err] = RawConn::Dial(port_);
    if (err) return err.Text();
    testsupport::Headers headers;
    if (!forwardedFor.empty()) headers.emplace_back("X-Forwarded-For", forwardedFor);
    const std::string head = conn->Upgrade("/ws", headers);
    const std::string body = conn->ReadBytes(sizeof(kRefusal) - 1);
    const bool exact = head.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
                       head.find("\r\nRetry-After: 1\r\n") != std::string::npos &&
                       head.find("\r\nContent-Length: 38\r\n") != std::string::npos &&
                       head.find("\r\nConnection: close\r\n") != std::string::npos &&
                       body == kRefusal && conn->ReadToClose() == std::string();
    return exact ? "" : head + body;
  }

  // x-peer-address of `client`'s calls.
  static std::string PeerAddress(WsClient& client) {
    const std::string reply = Ask(client, Envelope("1", "Test.metadata"));
    std::smatch found;
    if (!std::regex_search(reply, found, std::regex(R"(x-peer-address=([^\\"]*))"))) return reply;
    return found[1];
  }

  std::string Scrape() { return testsupport::HttpOnce(adminPort_, "GET", "/metrics").body; }
  double ConnectionsOpen() {
    return testsupport::Sample(Scrape(), "kolvanta_websocket_connections");
  }
  double Refusals() {
    return testsupport::Sample(Scrape(),
                               R"(kolvanta_websocket_handshake_failures_total{reason="address"})");
  }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  uint16_t adminPort_ = 0;
  std::unique_ptr<testsupport::Process> gateway_;
};

TEST_F(AddressLimit, OneMoreFromTheSameAddressIsRefusedUntilOneCloses) {
  ASSERT_NO_FATAL_FAILURE(Start(R"("ConnectionsPerAddress":2)"));
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Refused(), "");
  // Without trusted proxies the field names nobody.
  EXPECT_EQ(Refused("203.0.113.1"), "");
  EXPECT_EQ(Refusals(), 2);
  EXPECT_EQ(Ask(*second, Envelope("1", "Test.echo", R"(["open"])")),
            testsupport::Result("1", R"({"result":"open"})"));
  EXPECT_TRUE(std::regex_match(PeerAddress(*second), std::regex(R"(127\.0\.0\.1:\d+)")));

  // A closed connection gives its place up once the gateway has seen it go.
  EXPECT_EQ(first->Close(1000).first, 1000);
  std::unique_ptr<WsClient> third;
  EXPECT_TRUE(
      testsupport::Eventually([&] { return (third = Connect()) != nullptr; }, Millis(5000)));
  EXPECT_EQ(Refused(), "");
}

TEST_F(AddressLimit, BehindATrustedProxyEachForwardedAddressCountsOnItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Start(R"("ConnectionsPerAddress":1,"TrustedProxies":["127.0.0.1"])"));
  auto a = Connect("203.0.113.1");
  auto b = Connect("203.0.113.2");
  // A hop the proxy added itself is trusted; the client is the one left of it.
  auto c = Connect("2001:db8::7, 127.0.0.1");
  auto direct = Connect();
  ASSERT_TRUE(a && b && c && direct);
  EXPECT_EQ(PeerAddress(*a), "203.0.113.1");
  EXPECT_EQ(PeerAddress(*b), "203.0.113.2");
  EXPECT_EQ(PeerAddress(*c), "2001:db8::7");
  EXPECT_TRUE(std::regex_match(PeerAddress(*direct), std::regex(R"(127\.0\.0\.1:\d+)")));
  // The right-most address that is not a trusted proxy is the client's, whatever a client
  // writes left of it.
  EXPECT_EQ(Refused("198.51.100.9, 203.0.113.1"), "");
  EXPECT_EQ(Refused("203.0.113.2"), "");
  EXPECT_EQ(Refused(), "");
  EXPECT_EQ(Refusals(), 3);
}

TEST_F(AddressLimit, AnUntrustedProxysForwardedForIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(Start(R"("ConnectionsPerAddress":1,"TrustedProxies":["10.0.0.0/8"])"));
  auto a = Connect("203.0.113.1");
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::regex_match(PeerAddress(*a), std::regex(R"(127\.0\.0\.1:\d+)")));
  EXPECT_EQ(Refused("203.0.113.2"), "");
}

}  // namespace
