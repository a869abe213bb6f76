// The WebSocket server's counts at the real binary: real traffic of every kind (results, error
// replies, refused handshakes, each way a client ends), then one scrape of the admin port.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/admin_gateway.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/scrape.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"
#include "tests/support/ws_frames.h"

namespace {

using testsupport::Ask;
using testsupport::Envelope;
using testsupport::Process;
using testsupport::RawConn;
using testsupport::Sample;
using testsupport::WsClient;
using testsupport::WsRead;
using Millis = std::chrono::milliseconds;

// Run with the default reading loop and with several messages in flight ("websocket" section).
class CountingGateway : public ::testing::TestWithParam<std::string> {
 protected:
  // Each run starts its own gateway process, so its counts begin at zero and the test can expect
  // absolute values. The parameter is a piece of JSON, joined to the configuration after a comma.
  void SetUp() override {
    testsupport::AdminGateway started =
        testsupport::StartAdminGateway(dir_.path(), "", "," + GetParam());
    backend_ = std::move(started.backend);
    port_ = started.port;
    adminPort_ = started.adminPort;
    gateway_ = std::move(started.gateway);
    ASSERT_TRUE(gateway_);
  }

  std::unique_ptr<WsClient> Dial() { return testsupport::DialGateway(port_); }

  // The head of the answer to a handshake with `headers` changed; `method` replaces GET.
  std::string Handshake(const testsupport::Headers& headers, const std::string& method = "GET",
                        const std::string& extra = "") {
    // A raw connection, since the handshakes sent here are deliberately wrong and their answers
    // have to be read as plain HTTP.
    auto [conn, err] = RawConn::Dial(port_);
    EXPECT_FALSE(err) << err.Text();
    // An empty string is also what the early data case expects, but the failed expectation above
    // still fails the test.
    if (err) return "";
    std::string request = testsupport::UpgradeRequest("/ws", headers);
    // Overwrites the three characters of GET, so a longer method such as POST simply lengthens the
    // request line.
    request.replace(0, 3, method);
    // The extra bytes go out in the same write as the request, so they are sent before any answer
    // can have come back.
    EXPECT_FALSE(conn->Write(request + extra));
    return conn->ReadHead();
  }

  std::string Scrape() { return testsupport::HttpOnce(adminPort_, "GET", "/metrics").body; }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  uint16_t adminPort_ = 0;
  std::unique_ptr<Process> gateway_;
};

TEST_P(CountingGateway, CountsAfterRealTraffic) {
  {
    auto normal = Dial();
    ASSERT_TRUE(normal);
    // This client sends five messages: three that give results, one refused by the backend and one
    // with a malformed method.
    for (int i = 0; i < 3; ++i) Ask(*normal, Envelope(i, "Test.echo", R"(["a"])"));
    EXPECT_NE(Ask(*normal, Envelope(3, "Test.status", R"(["7","no"])")).find("-32000"),
              std::string::npos);
    EXPECT_NE(Ask(*normal, Envelope(4, "nodot")).find("-32700"), std::string::npos);
    EXPECT_EQ(normal->Close(1000).first, 1000);
  }
  {
    auto leaving = Dial();
    ASSERT_TRUE(leaving);
    Ask(*leaving, Envelope(5, "Test.echo", R"(["b"])"));
    EXPECT_EQ(leaving->Close(1001).first, 1001);
  }
  {
    auto oversized = Dial();
    ASSERT_TRUE(oversized);
    // Too large for the gateway, which closes with 1009. It is not counted as a message.
    ASSERT_FALSE(oversized->Send(std::string(2000, ' ')));
    EXPECT_EQ(oversized->Read(Millis(5000)).CloseCode, 1009);
  }
  {
    // A protocol nobody registered ends the client without a close frame, and its name is no
    // label value.
    auto unknown = Dial();
    ASSERT_TRUE(unknown);
    ASSERT_FALSE(unknown->Send(R"({"protocol":"mystery","id":1,"body":{}})"));
    // Counted as a disconnect with 1006 but not as a message, not even under "other".
    EXPECT_FALSE(unknown->Read(Millis(5000)).Message);
  }
  {
    auto [silent, err] = RawConn::Dial(port_);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(silent->Upgrade().substr(0, 12), "HTTP/1.1 101");
    // Ends the sending side after a completed upgrade without a close frame, which makes this the
    // second 1006.
    silent->ShutdownWrite();
    EXPECT_TRUE(silent->ReadToClose(Millis(5000)));
  }
  // Each refused handshake adds to one failure reason and to neither of the connection counts.
  EXPECT_NE(Handshake({}, "POST").find(" 503 "), std::string::npos);
  EXPECT_NE(Handshake({{"Sec-WebSocket-Version", "8"}}).find(" 503 "), std::string::npos);
  EXPECT_NE(Handshake({{"Origin", "http://elsewhere.example"}}).find(" 503 "), std::string::npos);
  EXPECT_NE(Handshake({{"Sec-WebSocket-Key", ""}}).find(" 503 "), std::string::npos);
  EXPECT_EQ(Handshake({}, "GET", testsupport::EncodeFrame(1, "early")), "")
      << "bytes before the 101 answer: the connection is closed unanswered";
  // Kept open through the scrapes, so that the gauge of current connections reads 1 while the
  // other five clients have gone.
  auto staying = Dial();
  ASSERT_TRUE(staying);
  Ask(*staying, Envelope(6, "Test.echo", R"(["c"])"));

  struct Expected {
    std::string series;
    double value;
  };
  // Six clients complete the handshake: normal, leaving, oversized, unknown, silent and staying.
  // Five of them end, which matches the disconnect rows 1 + 1 + 2 + 1. Messages are 5 + 1 + 1 = 7
  // and results 3 + 1 + 1 = 5, the other two being the error replies. Rows with 0 check that
  // nothing lands in a neighbouring series.
  const std::vector<Expected> expected = {
      {"kolvanta_websocket_connections", 1},
      {"kolvanta_websocket_connections_total", 6},
      {R"(kolvanta_websocket_handshake_failures_total{reason="method"})", 1},
      {R"(kolvanta_websocket_handshake_failures_total{reason="connection"})", 0},
      {R"(kolvanta_websocket_handshake_failures_total{reason="upgrade"})", 0},
      {R"(kolvanta_websocket_handshake_failures_total{reason="version"})", 1},
      {R"(kolvanta_websocket_handshake_failures_total{reason="origin"})", 1},
      {R"(kolvanta_websocket_handshake_failures_total{reason="key"})", 1},
      {R"(kolvanta_websocket_handshake_failures_total{reason="early_data"})", 1},
      {R"(kolvanta_websocket_handshake_failures_total{reason="other"})", 0},
      {R"(kolvanta_websocket_disconnects_total{code="1000"})", 1},
      {R"(kolvanta_websocket_disconnects_total{code="1001"})", 1},
      {R"(kolvanta_websocket_disconnects_total{code="1006"})", 2},
      {R"(kolvanta_websocket_disconnects_total{code="1009"})", 1},
      {R"(kolvanta_websocket_disconnects_total{code="other"})", 0},
      {R"(kolvanta_messages_total{protocol="jsonrpc"})", 7},
      {R"(kolvanta_messages_total{protocol="other"})", 0},
      {R"(kolvanta_replies_total{protocol="jsonrpc",outcome="result",code=""})", 5},
      {R"(kolvanta_replies_total{protocol="jsonrpc",outcome="error",code="-32000"})", 1},
      {R"(kolvanta_replies_total{protocol="jsonrpc",outcome="error",code="-32700"})", 1},
      {R"(kolvanta_replies_total{protocol="jsonrpc",outcome="error",code="-32603"})", 0},
  };
  // The last disconnects and replies are counted as their reading loops and writes end, a moment
  // after the peer saw the close or the reply: scraped again until every row holds, at most 2 s.
  auto allHold = [&](const std::string& scrape) {
    // Comparing doubles for equality works because the counts are small whole numbers.
    return std::all_of(expected.begin(), expected.end(),
                       [&](const Expected& e) { return Sample(scrape, e.series) == e.value; });
  };
  std::string scrape;
  for (int i = 0; i < 100; ++i) {
    scrape = Scrape();
    if (allHold(scrape)) break;
    std::this_thread::sleep_for(Millis(20));
  }
  // Checks the last scrape row by row, so that a failure names the series that is off.
  for (const Expected& e : expected) EXPECT_EQ(Sample(scrape, e.series), e.value) << e.series;
  // The name was chosen by a client, so it must not appear anywhere in the output.
  EXPECT_EQ(scrape.find("mystery"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loops, CountingGateway,
                         ::testing::Values(R"("websocket":{})", R"("websocket":{"MaxInFlight":8})"),
                         [](const auto& info) {
                           // Names the runs by position, so the order of the values above has to
                           // match.
                           return info.index == 0 ? "OneAtATime" : "Pipelined";
                         });

}  // namespace
