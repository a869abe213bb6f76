// The real binary ended by real signals, with a real backend and WebSocket clients over loopback:
// with a drain timeout a signal drains, without one it ends the process at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/backend_reports.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/scrape.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Process;
using testsupport::Stream;
using testsupport::WsClient;
using testsupport::WsRead;
using Millis = std::chrono::milliseconds;

// `id` and `params` are spliced in as raw JSON, so `id` "0" goes out as the number 0 and `params`
// must already be an array. Call("0", "echo", R"(["hi"])") gives
// {"protocol":"jsonrpc","id":0,"body":{"method":"Test.echo","params":["hi"]}}.
std::string Call(const std::string& id, const std::string& method, const std::string& params) {
  return R"({"protocol":"jsonrpc","id":)" + id + R"(,"body":{"method":"Test.)" + method +
         R"(","params":)" + params + "}}";
}

// True when a TCP connection to the port is refused, as it is once nothing listens there.
bool Refused(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Other connect errors do not count as refused. errno is read before close() could overwrite it.
  const bool refused =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// Start() must come first: Dial(), Busy() and RefusesWithin() use the ports it sets. Its fatal
// assertions return only from Start() itself, so the tests wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop there too.
class DrainGateway : public ::testing::Test {
 protected:
  // `shutdown` is the "shutdown" member of config.json, or empty for none; `adminPort` 0 for no
  // admin listener.
  void Start(const std::string& shutdown, uint16_t adminPort = 0) {
    // The backend comes up before the gateway because its port is written into the gateway's
    // configuration.
    backend_ = testsupport::TestBackend::Start();
    ASSERT_NE(backend_, nullptr);
    port_ = testsupport::FreePort();
    // The optional members are appended as text that starts with a comma. With `{"DrainTimeout":
    // 60}` and no admin port the addition is `,"shutdown":{"DrainTimeout": 60}`; with neither it
    // is empty.
    gateway_ = testsupport::StartGateway(
        dir_.path(),
        testsupport::GatewayConfig(
            port_, testsupport::LoopbackBackend(backend_->Port()),
            (shutdown.empty() ? "" : R"(,"shutdown":)" + shutdown) +
                (adminPort == 0 ? "" : R"(,"admin":{"Port":)" + std::to_string(adminPort) + "}")));
    ASSERT_TRUE(gateway_);
  }

  // A client that has had one answer, so the gateway has registered it.
  std::unique_ptr<WsClient> Dial() {
    std::unique_ptr<WsClient> client = testsupport::DialGateway(port_);
    // The reply itself is not checked here, and a failed dial comes back as null, so each test
    // asserts its clients before using them.
    if (client) testsupport::Ask(*client, Call("0", "echo", R"(["hi"])"));
    return client;
  }

  void Signal(int signal) { ASSERT_EQ(kill(gateway_->Pid(), signal), 0); }

  // Sends `client` a call the backend holds for `ms` before it answers "held", and waits until
  // the backend has it: the gateway has read it and the client is busy.
  void Busy(WsClient& client, int ms) {
    // A true result from Send() is an error. The hold time travels as a string next to the label
    // "busy", so 1500 gives the params ["1500","busy"].
    ASSERT_FALSE(client.Send(Call("1", "hold", "[\"" + std::to_string(ms) + R"(","busy"])")));
    // Without this wait a signal sent next could reach the gateway before the call, and the client
    // would still count as idle.
    ASSERT_TRUE(testsupport::BackendReports(backend_->Port()).WaitFor("holding", "busy"))
        << "the call did not reach the backend";
  }

  // Waits until the gateway refuses connections, at most `timeout`.
  bool RefusesWithin(Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The port is tried before the clock is looked at, so even a zero timeout makes one attempt.
    while (!Refused(port_)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(Millis(10));
    }
    return true;
  }

  // Members are destroyed in reverse order: the gateway handle goes first, then the backend, and
  // the directory the gateway was started with goes last.
  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> gateway_;
};

// The parameter is the signal to send, so the same expectations hold for SIGTERM and SIGINT.
class DrainBySignal : public DrainGateway, public ::testing::WithParamInterface<int> {};

TEST_P(DrainBySignal, IdleClientsGoAwayAtOnceAndTheProcessExitsZero) {
  // 60 s is longer than all the waits of this test together, so it passes only if the drain ends
  // early.
  ASSERT_NO_FATAL_FAILURE(Start(R"({"DrainTimeout": 60})"));
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Dial());
  ASSERT_TRUE(clients[0] && clients[1] && clients[2]);
  Signal(GetParam());
  EXPECT_TRUE(gateway_->WaitForLine(Stream::Stderr, "Drain started: 3 clients$", Millis(3000)))
      << gateway_->Output(Stream::Stderr);
  // Far below the timeout: the drain does not wait for idle clients.
  for (auto& client : clients) {
    // 1001 is the WebSocket close code for "going away". The first thing each client reads must be
    // that close, not a message.
    WsRead read = client->Read(Millis(3000));
    EXPECT_FALSE(read.Message);
    EXPECT_EQ(read.CloseCode, 1001) << read.Error;
  }
  EXPECT_EQ(gateway_->Wait(Millis(5000)), 0);
  EXPECT_TRUE(gateway_->WaitForLine(Stream::Stderr, "Drain finished$", Millis(1000)))
      << gateway_->Output(Stream::Stderr);
}

INSTANTIATE_TEST_SUITE_P(Signals, DrainBySignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           // Names the instances by signal, as in
                           // Signals/DrainBySignal.<test>/SIGTERM, instead of by index.
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST_F(DrainGateway, ASlowCallIsAnsweredFirstWhileNewConnectionsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"DrainTimeout": 60})"));
  auto busy = Dial();
  auto idle = Dial();
  ASSERT_TRUE(busy && idle);
  // The call is held for 1.5 s, which leaves time to watch the drain from outside while it is
  // still running.
  ASSERT_NO_FATAL_FAILURE(Busy(*busy, 1500));
  Signal(SIGTERM);
  EXPECT_EQ(idle->Read(Millis(1000)).CloseCode, 1001)
      << "the idle client does not wait for the busy one";
  EXPECT_TRUE(gateway_->WaitForLine(Stream::Stderr, "Drain started: 2 clients$", Millis(1000)))
      << "the busy client counts as well as the idle one";
  // The listener must be gone while the busy client is still connected, so refusing new
  // connections does not wait for the last client.
  EXPECT_TRUE(RefusesWithin(Millis(1000)));
  EXPECT_FALSE(gateway_->Wait(Millis(100))) << "the process waits for the call in flight";
  // The two reads on this client fix the order: first the held answer, then the close. A close
  // sent too early would leave `Message` empty here.
  WsRead reply = busy->Read(Millis(5000));
  ASSERT_TRUE(reply.Message) << reply.Error;
  EXPECT_EQ(reply.Message->Payload, R"({"protocol":"jsonrpc","id":1,"body":{"result":"held"}})");
  EXPECT_EQ(busy->Read(Millis(2000)).CloseCode, 1001);
  EXPECT_EQ(gateway_->Wait(Millis(5000)), 0);
  EXPECT_TRUE(gateway_->WaitForLine(Stream::Stderr, "Drain finished$", Millis(1000)));
}

TEST_F(DrainGateway, ReadinessSaysDrainingAndTheGoingAwayIsCounted) {
  uint16_t adminPort = testsupport::FreePort();
  ASSERT_NO_FATAL_FAILURE(Start(R"({"DrainTimeout": 60})", adminPort));
  auto busy = Dial();
  auto idle = Dial();
  ASSERT_TRUE(busy && idle);
  // The state before the signal, so that the 503 below can only come from the drain.
  EXPECT_EQ(testsupport::HttpOnce(adminPort, "GET", "/readyz").status, 200);
  ASSERT_NO_FATAL_FAILURE(Busy(*busy, 1500));
  Signal(SIGTERM);
  EXPECT_EQ(idle->Read(Millis(1000)).CloseCode, 1001);
  // While the busy client's call runs, the admin listener still answers.
  testsupport::HttpResponse ready = testsupport::HttpOnce(adminPort, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_EQ(testsupport::HttpOnce(adminPort, "GET", "/healthz").status, 200);
  std::string scrape;
  // The idle client may see its close before the gauge has dropped, so the metrics are fetched up
  // to 50 times, 20 ms apart, about a second in all.
  for (int i = 0; i < 50; ++i) {
    scrape = testsupport::HttpOnce(adminPort, "GET", "/metrics").body;
    if (testsupport::Sample(scrape, "kolvanta_websocket_connections") == 1) break;
    std::this_thread::sleep_for(Millis(20));
  }
  // Of two clients one has gone: one connection is left and one disconnect is counted under code
  // 1001.
  EXPECT_EQ(testsupport::Sample(scrape, "kolvanta_websocket_connections"), 1);
  EXPECT_EQ(testsupport::Sample(scrape, R"(kolvanta_websocket_disconnects_total{code="1001"})"), 1);
  EXPECT_TRUE(busy->Read(Millis(5000)).Message);
  EXPECT_EQ(busy->Read(Millis(2000)).CloseCode, 1001);
  EXPECT_EQ(gateway_->Wait(Millis(5000)), 0);
}

TEST_F(DrainGateway, TheTimeoutClosesWhatIsLeftAndEndsTheDrain) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"DrainTimeout": 1})"));
  auto busy = Dial();
  ASSERT_TRUE(busy);
  // Held for 30 s against a drain timeout of 1 s, so the answer cannot arrive before the timeout.
  ASSERT_NO_FATAL_FAILURE(Busy(*busy, 30000));
  Signal(SIGTERM);
  // Half a second is inside the 1 s timeout: the client must get neither a message nor a close
  // yet.
  EXPECT_TRUE(busy->Read(Millis(500)).TimedOut) << "before the timeout the call may still end";
  WsRead read = busy->Read(Millis(5000));
  EXPECT_FALSE(read.Message);
  EXPECT_EQ(read.CloseCode, 1001) << read.Error;
  // The call would take 30 s; the drain ends a second after its timeout at the latest.
  EXPECT_EQ(gateway_->Wait(Millis(5000)), 0);
  // The finishing line carries a count only here; the drains that end by themselves are expected
  // to log "Drain finished" with nothing after it.
  EXPECT_TRUE(gateway_->WaitForLine(
      Stream::Stderr, "Drain finished: 1 clients closed at the timeout$", Millis(1000)))
      << gateway_->Output(Stream::Stderr);
}

TEST_F(DrainGateway, ASecondSignalEndsTheProcessAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"DrainTimeout": 60})"));
  auto busy = Dial();
  ASSERT_TRUE(busy);
  // Neither the 30 s call nor the 60 s timeout can end within the waits below, so an early exit
  // must come from the second signal.
  ASSERT_NO_FATAL_FAILURE(Busy(*busy, 30000));
  Signal(SIGTERM);
  // Refused connections show that the first signal has taken effect. Only then does the next one
  // count as a second signal.
  ASSERT_TRUE(RefusesWithin(Millis(1000))) << "the drain has begun";
  EXPECT_FALSE(gateway_->Wait(Millis(200)));
  Signal(SIGINT);
  // The status names the second signal, not the first: 128 + 2 = 130 for SIGINT.
  EXPECT_EQ(gateway_->Wait(Millis(3000)), 128 + SIGINT);
  // A wait of zero only looks at what has been logged, and the process has already ended.
  EXPECT_FALSE(gateway_->WaitForLine(Stream::Stderr, "Drain finished", Millis(0)));
}

class NoDrainBySignal : public DrainGateway, public ::testing::WithParamInterface<int> {};

TEST_P(NoDrainBySignal, WithoutATimeoutTheSignalEndsTheProcessAsBefore) {
  // An empty argument leaves the "shutdown" member out of config.json altogether.
  ASSERT_NO_FATAL_FAILURE(Start(""));
  auto client = Dial();
  ASSERT_TRUE(client);
  Signal(GetParam());
  // 143 for SIGTERM (128 + 15) and 130 for SIGINT (128 + 2), the shell's convention for a process
  // ended by a signal.
  EXPECT_EQ(gateway_->Wait(Millis(3000)), 128 + GetParam());
  WsRead read = client->Read(Millis(3000));
  // 1006 is never sent in a frame; a WebSocket endpoint reports it locally when the connection
  // ends without a close frame.
  EXPECT_EQ(read.CloseCode, 1006) << "no close frame: the stream just ends";
}

INSTANTIATE_TEST_SUITE_P(Signals, NoDrainBySignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

}  // namespace
