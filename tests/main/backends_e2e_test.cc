// The real binary with gRpc.Addresses over three real backend processes: calls spread over all
// of them, a backend killed under concurrent load costs no reply, and it is used again once back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Process;
using testsupport::WsClient;
using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

// SetUp and the tests index the backends as 0, 1 and 2 and expect counts such as 10 each out of
// 30, so a change here means changing the config text and those numbers too.
constexpr int kBackends = 3;

// What came back for the calls of one phase.
struct Tally {
  // Counts only messages that Send accepted. In every tally sent >= answered >= results +
  // failures: a reply that never came shows as sent above answered, and a reply of an unexpected
  // shape as answered above results + failures.
  int sent = 0;
  int answered = 0;  // a reply with the id of the call
  int results = 0;
  int failures = 0;                      // the backend-failure reply (-32000)
  std::map<std::string, int> byBackend;  // results by the address the call reached
  std::map<std::string, int> failureTexts;

  // Takes no lock itself; Load calls it under a mutex when several workers merge into one total.
  void Add(const Tally& other) {
    sent += other.sent;
    answered += other.answered;
    results += other.results;
    failures += other.failures;
    for (const auto& [k, n] : other.byBackend) byBackend[k] += n;
    for (const auto& [k, n] : other.failureTexts) failureTexts[k] += n;
  }
};

// Each test gets its own three backends and its own gateway, so stopping a backend in one test
// leaves the others unaffected. A fatal failure in SetUp keeps the test body from running, which
// is why the tests use backends_ and port_ without checking them.
class SeveralBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backends must run before the gateway is started, because their ports and addresses go
    // into its configuration.
    for (auto& backend : backends_) {
      backend = testsupport::TestBackend::Start();
      ASSERT_NE(backend, nullptr);
    }
    port_ = testsupport::FreePort();
    // The first backend is given through LoopbackBackend, and the raw strings append the other two
    // as a list, giving ,"Addresses":["<second>","<third>"]. The gateway therefore has to combine
    // both settings to reach all three.
    gateway_ = testsupport::StartGateway(
        dir_.path(),
        testsupport::GatewayConfig(port_, testsupport::LoopbackBackend(backends_[0]->Port()) +
                                              R"(,"Addresses":[")" + backends_[1]->Address() +
                                              R"(",")" + backends_[2]->Address() + R"("])"));
    ASSERT_TRUE(gateway_);
  }

  std::unique_ptr<WsClient> Dial() { return testsupport::DialGateway(port_); }

  // One call of "Test.authority" (held `holdMs` by the backend) with id `id`, counted in `tally`.
  static void Call(WsClient& client, int id, int holdMs, Tally& tally) {
    std::string idText = std::to_string(id);
    // Send returns something true on failure. Such a call is left out of `sent`, so it is not
    // mistaken for a lost reply.
    if (client.Send(testsupport::Envelope(idText, "Test.authority",
                                          R"([")" + std::to_string(holdMs) + R"("])"))) {
      return;
    }
    ++tally.sent;
    // A call with no reply within 15 seconds stays in `sent` but not in `answered`; the tests find
    // lost replies by that difference.
    testsupport::WsRead read = client.Read(Millis(15000));
    if (!read.Message) return;
    const std::string& reply = read.Message->Payload;
    // The comma after the id is part of the match, so a reply for id 12 does not pass as one for
    // id 1.
    const std::string head = R"({"protocol":"jsonrpc","id":)" + idText + ",";
    if (reply.rfind(head, 0) != 0) return;
    ++tally.answered;
    const std::string result = R"("body":{"result":")";
    const std::string failure = R"("error":{"code":-32000,"message":")";
    // The match has to start right where the head ends, so the same text deeper in the payload
    // does not count. The result is the address of the backend that served the call, cut at the
    // next quote, and becomes the key in byBackend.
    if (size_t at = reply.find(result); at == head.size()) {
      ++tally.results;
      size_t from = at + result.size();
      ++tally.byBackend[reply.substr(from, reply.find('"', from) - from)];
    } else if (size_t at = reply.find(failure); at == head.size()) {
      ++tally.failures;
      size_t from = at + failure.size();
      ++tally.failureTexts[reply.substr(from, reply.find('"', from) - from)];
    }
  }

  // `clients` clients, each with one call at a time, until `stop` is set or each has made
  // `limit` calls; at most a minute.
  Tally Load(int clients, int limit, int holdMs, const std::atomic<bool>& stop,
             std::atomic<int>* progress = nullptr) {
    std::mutex mu;
    Tally total;
    std::vector<std::thread> workers;
    for (int c = 0; c < clients; ++c) {
      // Each worker has its own connection and its own tally, so only the final merge needs the
      // lock. If Dial fails the worker adds nothing, and the checks on `sent` in the tests show
      // the shortfall.
      workers.emplace_back([&, c] {
        Tally own;
        auto client = Dial();
        auto end = std::chrono::steady_clock::now() + 60s;
        // The limits are checked between calls, so a call already under way is finished and
        // counted after `stop` is set.
        for (int i = 0;
             client && i < limit && !stop.load() && std::chrono::steady_clock::now() < end; ++i) {
          // Ids stay distinct across clients as long as `limit` is at most 100000: client 2 uses
          // 200000, 200001 and so on.
          Call(*client, c * 100000 + i, holdMs, own);
          // Counts every attempt, answered or not, so a waiting test still moves on when calls
          // fail.
          if (progress) ++*progress;
        }
        std::lock_guard lock(mu);
        total.Add(own);
      });
    }
    // The workers hold references to locals of this function and to `stop`, so all must be joined
    // before it returns.
    for (auto& w : workers) w.join();
    return total;
  }

  Tally Round(int clients, int calls) {
    std::atomic<bool> never{false};
    return Load(clients, calls, 0, never);
  }

  // Sequential calls until each running backend has answered one (each is then connected); at
  // most 300 within 20 seconds.
  bool AllAnswer(WsClient& client) {
    std::set<std::string> waiting;
    for (auto& backend : backends_) {
      // Stopped backends are left out, otherwise the wait could not succeed while one is down.
      if (backend->Running()) waiting.insert(backend->Address());
    }
    auto end = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 300 && !waiting.empty() && std::chrono::steady_clock::now() < end; ++i) {
      Tally t;
      Call(client, i, 0, t);
      // Works because the address in the result is the same text as Address() of the backend.
      for (const auto& [backend, n] : t.byBackend) waiting.erase(backend);
      if (!waiting.empty()) std::this_thread::sleep_for(20ms);
    }
    return waiting.empty();
  }

  std::string Address(int i) const { return backends_[i]->Address(); }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backends_[kBackends];
  uint16_t port_ = 0;
  // Declared last and so destroyed first, while the backends and the directory still exist.
  std::unique_ptr<Process> gateway_;
};

TEST_F(SeveralBackends, CallsReachEveryBackendInTurn) {
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_TRUE(AllAnswer(*client));
  Tally sequential;
  // With strict turns, 30 calls over three backends give exactly 10 each, whichever backend is
  // next at the start.
  for (int i = 0; i < 30; ++i) Call(*client, i, 0, sequential);
  EXPECT_EQ(sequential.byBackend,
            (std::map<std::string, int>{{Address(0), 10}, {Address(1), 10}, {Address(2), 10}}));

  Tally concurrent = Round(8, 30);
  EXPECT_EQ(concurrent.sent, 240);
  EXPECT_EQ(concurrent.results, 240);
  EXPECT_EQ(concurrent.byBackend.size(), 3u);
  // An even share of 240 calls would be 80; half of that is required, since concurrent calls need
  // not spread exactly.
  for (const auto& [backend, n] : concurrent.byBackend) EXPECT_GE(n, 40) << backend;
}

TEST_F(SeveralBackends, ABackendKilledUnderLoadLosesNoReplyAndComesBack) {
  {
    auto client = Dial();
    ASSERT_TRUE(client);
    ASSERT_TRUE(AllAnswer(*client));
  }
  constexpr int kClients = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> progress{0};
  Tally underLoad;
  // Each call is held for 5 ms so that some are likely to be in progress when the backend stops.
  // `underLoad` is written by this thread and may be read only after the join.
  std::thread load([&] { underLoad = Load(kClients, 5000, 5, stop, &progress); });
  for (int i = 0; i < 200 && progress.load() < 200; ++i) std::this_thread::sleep_for(25ms);
  backends_[1]->Stop();
  // Read after Stop has returned, so the next wait covers 400 further calls made with the backend
  // down. Both waits are bounded, at about 5 and 10 seconds.
  int atKill = progress.load();
  for (int i = 0; i < 400 && progress.load() < atKill + 400; ++i) std::this_thread::sleep_for(25ms);
  stop = true;
  load.join();

  std::string failures;
  for (const auto& [text, n] : underLoad.failureTexts) {
    failures += text + " x" + std::to_string(n) + "; ";
  }
  std::printf("killed under load: sent %d, answered %d, results %d, failures %d (%s)\n",
              underLoad.sent, underLoad.answered, underLoad.results, underLoad.failures,
              failures.c_str());
  // 200 calls before the stop plus 400 after it; a wait that ran out of time fails here.
  EXPECT_GE(underLoad.sent, 600);
  EXPECT_EQ(underLoad.answered, underLoad.sent) << "every message answered";
  EXPECT_EQ(underLoad.results + underLoad.failures, underLoad.answered)
      << "each answer a result or the backend-failure reply";
  // Integer division: with 600 sent, up to 150 may fail.
  EXPECT_LE(underLoad.failures, underLoad.sent / 4)
      << "failures only for calls on the killed backend";
  for (const auto& [text, n] : underLoad.failureTexts) {
    EXPECT_EQ(text.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << text;
  }

  // Its failure known, every call succeeds on the other two.
  Tally after = Round(kClients, 40);
  EXPECT_EQ(after.sent, kClients * 40);
  EXPECT_EQ(after.results, after.sent) << after.failures << " failed";
  EXPECT_EQ(after.byBackend.count(Address(1)), 0u);
  EXPECT_EQ(after.byBackend.size(), 2u);

  // Restarted, it gets calls again, without a restart of the gateway.
  ASSERT_TRUE(backends_[1]->Restart());
  // The gateway still has the addresses from SetUp, so the test relies on the backend returning on
  // its old one.
  auto client = Dial();
  ASSERT_TRUE(client);
  bool back = false;
  for (int i = 0; i < 300 && !back; ++i) {
    Tally t;
    // Three calls make one full turn, so a backend back in use should show up within a single
    // pass.
    for (int k = 0; k < kBackends; ++k) Call(*client, i * kBackends + k, 0, t);
    back = t.byBackend.count(Address(1)) > 0;
    if (!back) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back) << "the restarted backend gets no calls";
  ASSERT_TRUE(AllAnswer(*client));
  Tally restored = Round(kClients, 30);
  std::printf("after the restart: sent %d, results %d, on the restarted backend %d\n",
              restored.sent, restored.results, restored.byBackend[Address(1)]);
  EXPECT_EQ(restored.results, restored.sent);
  EXPECT_EQ(restored.byBackend.size(), 3u);
}

TEST_F(SeveralBackends, AllDownIsTheUsualUnavailableReply) {
  auto client = Dial();
  ASSERT_TRUE(client);
  ASSERT_TRUE(AllAnswer(*client));
  for (auto& backend : backends_) backend->Stop();
  const std::string unavailable =
      "rpc error: code = Unavailable desc = grpc: the connection is unavailable";
  Tally t;
  // Calls may first fail with other texts, which are counted under their own keys. The loop ends
  // at the first reply with this text, hence the count of exactly 1 below.
  for (int i = 0; i < 100 && t.failureTexts[unavailable] == 0; ++i) {
    Call(*client, i, 0, t);
    if (t.failureTexts[unavailable] == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(t.failureTexts[unavailable], 1);
  ASSERT_FALSE(client->Send(R"({"protocol":"jsonrpc","id":7,"body":{"method":"Test.echo"}})"));
  testsupport::WsRead read = client->Read(Millis(10000));
  ASSERT_TRUE(read.Message);
  // Compares the whole reply, which Call does not: the message carries the prefixed text, while
  // `data` has the bare description and 14, the gRPC code for Unavailable.
  EXPECT_EQ(
      read.Message->Payload,
      R"({"protocol":"jsonrpc","id":7,"error":{"code":-32000,"message":"rpc error: code = Unavailable desc = grpc: the connection is unavailable","data":{"code":14,"message":"grpc: the connection is unavailable"}},"body":null})");
}

}  // namespace
