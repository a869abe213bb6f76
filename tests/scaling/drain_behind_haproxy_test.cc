// Drains of a real gateway behind HAProxy (examples/haproxy.cfg) while its clients call back to
// back: every client must see the drain's close frame with 1001, however its last message and
// the close cross on the way through the proxy.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/process.h"
#include "tests/support/raw_tcp.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::WsClient;
using testsupport::WsRead;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kDrains = 20;
// Drains that run at the same time, each with a gateway and an HAProxy of its own.
constexpr int kLanes = 4;
constexpr int kClientsPerGateway = 4;
// Replies every client has had before the signal, so that all of them are calling by then.
constexpr int kRepliesBeforeSignal = 20;

// How one client's back-to-back calls ended.
struct Ending {
  int replies = 0;
  int closeCode = 0;
  std::string error;
};

// Calls one after another, each sent as the reply before it arrives, until the connection ends.
void CallBackToBack(WsClient& client, int index, std::atomic<int>& replies, Ending& ending) {
  const auto giveUp = Clock::now() + Millis(20000);
  for (int call = 0; Clock::now() < giveUp; ++call) {
    const std::string param = "c" + std::to_string(index) + "-" + std::to_string(call);
    if (errors::Error err =
            client.Send(testsupport::Envelope(call, "Test.echo", "[\"" + param + "\"]"))) {
      ending.error = "send: " + err.Text();
      return;
    }
    WsRead read = client.Read(Millis(5000));
    if (!read.Message) {
      ending.closeCode = read.CloseCode;
      ending.error = read.Error;
      return;
    }
    ++ending.replies;
    ++replies;
  }
  ending.error = "no close within 20 s";
}

// "/readyz" answers 200; false also while the admin listener does not listen yet.
bool Ready(uint16_t adminPort) {
  testsupport::RawTcp tcp;
  if (tcp.Connect("127.0.0.1", adminPort)) return false;
  if (tcp.Send("GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return false;
  }
  auto [response, err] = tcp.ReadResponse(Millis(5000));
  return !err && response.status == 200;
}

// One drain: a fresh gateway behind a fresh HAProxy, its clients calling through the proxy, then
// SIGTERM. What each client saw, "" when all of them saw 1001 and the gateway exited 0.
std::string DrainOnce(uint16_t backendPort) {
  testenv::TempDir dir;
  testsupport::ProxiedGateways ports;
  ports.Front = testsupport::FreePort();
  ports.Gateway1 = testsupport::FreePort();
  ports.Admin1 = testsupport::FreePort();
  // Nothing listens behind the second server: its checks fail and every client goes to the first.
  ports.Gateway2 = testsupport::FreePort();
  ports.Admin2 = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> gateway = testsupport::StartGateway(
      dir.path(),
      testsupport::GatewayConfig(ports.Gateway1, testsupport::LoopbackBackend(backendPort),
                                 R"(,"admin":{"Port":)" + std::to_string(ports.Admin1) +
                                     R"(},"shutdown":{"DrainTimeout":2})"));
  if (!gateway) return "the gateway did not start";
  // Ready once it has its backend connection: HAProxy, checking "/readyz", would take it out
  // before that.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = Ready(ports.Admin1);
    if (!ready) std::this_thread::sleep_for(Millis(50));
  }
  if (!ready) {
    return "the gateway did not become ready:\n" + gateway->Output(testsupport::Stream::Stderr);
  }
  std::unique_ptr<testsupport::Process> haproxy = testsupport::StartHAProxy(ports);
  if (!haproxy) return "haproxy did not start";

  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClientsPerGateway; ++i) {
    clients.push_back(testsupport::DialGateway(ports.Front));
    if (!clients.back()) return "no connection through haproxy";
  }
  std::atomic<int> replies{0};
  std::vector<Ending> endings(kClientsPerGateway);
  std::vector<std::thread> callers;
  for (int i = 0; i < kClientsPerGateway; ++i) {
    callers.emplace_back(CallBackToBack, std::ref(*clients[i]), i, std::ref(replies),
                         std::ref(endings[i]));
  }
  for (int i = 0; i < 500 && replies < kClientsPerGateway * kRepliesBeforeSignal; ++i) {
    std::this_thread::sleep_for(Millis(10));
  }
  kill(gateway->Pid(), SIGTERM);
  for (std::thread& caller : callers) caller.join();

  std::string outcome;
  for (int i = 0; i < kClientsPerGateway; ++i) {
    const Ending& e = endings[i];
    if (e.closeCode == 1001) continue;
    outcome += " client " + std::to_string(i) + " (" + std::to_string(e.replies) +
               " replies): close " + std::to_string(e.closeCode) + " " + e.error + ";";
  }
  const std::optional<int> exit = gateway->Wait(Millis(10000));
  if (exit != 0) outcome += " gateway exit " + (exit ? std::to_string(*exit) : "none") + ";";
  return outcome;
}

TEST(DrainBehindHAProxy, EveryClientCallingBackToBackSeesTheGoingAway) {
  std::unique_ptr<testsupport::TestBackend> backend = testsupport::TestBackend::Start();
  ASSERT_NE(backend, nullptr);
  std::mutex mu;
  std::vector<std::string> failed;
  std::atomic<int> next{0};
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back([&] {
      for (int drain = next++; drain < kDrains; drain = next++) {
        std::string outcome = DrainOnce(backend->Port());
        if (outcome.empty()) continue;
        std::lock_guard<std::mutex> lock(mu);
        failed.push_back("drain " + std::to_string(drain) + ":" + outcome);
      }
    });
  }
  for (std::thread& lane : lanes) lane.join();
  std::string report;
  for (const std::string& line : failed) report += line + "\n";
  EXPECT_EQ(failed.size(), 0u) << kDrains - static_cast<int>(failed.size()) << " of " << kDrains
                               << " drains closed every client with 1001:\n"
                               << report;
}

}  // namespace
