// websocket.AllowedHosts at the real binary: a handshake whose Host is not on the list, or that
// has none, is refused with the 503 of a refused handshake and counted under reason="host"; a
// listed Host still has to pass the origin rule.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/scrape.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Headers;

TEST(AllowedHostsGateway, OnlyListedHostsAreUpgraded) {
  auto backend = testsupport::TestBackend::Start();
  ASSERT_NE(backend, nullptr);
  const uint16_t port = testsupport::FreePort();
  const uint16_t adminPort = testsupport::FreePort();
  testenv::TempDir dir;
  auto gateway = testsupport::StartGateway(
      dir.path(),
      testsupport::GatewayConfig(port, testsupport::LoopbackBackend(backend->Port()),
                                 R"(,"websocket":{"AllowedHosts":["gateway.example", "127.0.0.1:)" +
                                     std::to_string(port) + R"(", "[::1]"]},"admin":{"Port":)" +
                                     std::to_string(adminPort) + "}"));
  ASSERT_TRUE(gateway);
  // Listening starts just after the address line; a first client waits for it.
  ASSERT_TRUE(testsupport::DialGateway(port));

  const std::string kHostRefused = "Websocket Error: websocket: 'Host' header value not allowed";
  const std::string kOriginRefused =
      "Websocket Error: websocket: 'Origin' header value not allowed";
  struct Case {
    Headers headers;
    std::string answer;  // "101", or the body of the 503
  };
  const std::vector<Case> cases = {
      {{{"Host", "gateway.example"}}, "101"},
      {{{"Host", "Gateway.EXAMPLE:443"}}, "101"},
      {{{"Host", "127.0.0.1:" + std::to_string(port)}}, "101"},
      {{{"Host", "[::1]:" + std::to_string(port)}}, "101"},
      // A page on a name pointed at the gateway: same-origin, but not a name of the gateway's.
      {{{"Host", "attacker.example"}, {"Origin", "http://attacker.example"}}, kHostRefused},
      {{{"Host", "127.0.0.1"}}, kHostRefused},
      {{{"Host", ""}}, kHostRefused},
      // Listed, and still held to the same-origin rule.
      {{{"Host", "gateway.example"}, {"Origin", "http://other.example"}}, kOriginRefused},
      {{{"Host", "gateway.example"}, {"Origin", "http://gateway.example"}}, "101"},
  };
  int hostRefusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front().second);
    auto [conn, err] = testsupport::RawConn::Dial(port);
    ASSERT_FALSE(err) << err.Text();
    const std::string head = conn->Upgrade("/ws", c.headers);
    if (c.answer == "101") {
      EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
      continue;
    }
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 503") << head;
    const size_t length = head.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos) << head;
    EXPECT_EQ(conn->ReadBytes(std::stoul(head.substr(length + 16))), c.answer + "\n");
    if (c.answer == kHostRefused) ++hostRefusals;
  }
  const std::string scrape = testsupport::HttpOnce(adminPort, "GET", "/metrics").body;
  EXPECT_EQ(
      testsupport::Sample(scrape, R"(kolvanta_websocket_handshake_failures_total{reason="host"})"),
      hostRefusals);
  EXPECT_EQ(testsupport::Sample(scrape,
                                R"(kolvanta_websocket_handshake_failures_total{reason="origin"})"),
            1);
}

}  // namespace
