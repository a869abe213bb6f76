// The set of backend connections per address, counted where it shows: at a real backend, by the
// peer address each call arrives from (one local port per TCP connection).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/addresses.h"
#include "backend/client.h"
#include "backend/connection_set.h"
#include "pool/grpc/pool.h"
#include "tests/support/eventually.h"
#include "tests/support/test_backend.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using Pool = pool::Pool<backend::KolvantaApiServerClient>;
using PoolPtr = pool::PoolPtr<backend::KolvantaApiServerClient>;

ServerInput Input(std::string method, std::vector<std::string> params = {}) {
  ServerInput in;
  in.set_target("Test");
  in.set_method(std::move(method));
  for (auto& p : params) in.add_params(std::move(p));
  return in;
}

struct Outcome {
  std::string result;
  backend::Status status;
};

// One Exec awaited with a bound; nullopt when no answer came in time. The state outlives a late
// callback, and `calls` counts how often the callback ran.
class PendingCall {
 public:
  PendingCall(backend::KolvantaApiServerClient* client, ServerInput input)
      : state_(std::make_shared<state>()) {
    client->Exec(std::move(input), [s = state_](ServerOutput out, backend::Status st) {
      std::lock_guard lock(s->mu);
      s->outcome = Outcome{out.result(), std::move(st)};
      ++s->calls;
      s->cv.notify_all();
    });
  }
  std::optional<Outcome> Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->calls > 0; })) return std::nullopt;
    return state_->outcome;
  }
  int Calls() {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    Outcome outcome;
    int calls = 0;
  };
  std::shared_ptr<state> state_;
};

// The relay's pool with the real creators: `idle` clients kept idle, at most `connections`
// backend connections.
pool::PoolPtr<backend::KolvantaApiServerClient> RelayPool(const std::string& address, int64_t idle,
                                                          int connections) {
  auto [p, err] =
      pool::grpc::New(idle, std::max<int64_t>(5, idle), backend::NewClient,
                      [address, connections] { return backend::Dial(address, connections); });
  EXPECT_FALSE(err) << err.Text();
  return std::move(p);
}

// Borrows a client, calls `input` on it and hands it back; the outcome, or nullopt.
std::optional<Outcome> PoolCall(Pool& p, ServerInput input) {
  auto [client, err] = p.Get();
  if (err) return std::nullopt;
  PendingCall call(client.get(), std::move(input));
  auto outcome = call.Wait(10s);
  p.Put(std::move(client));
  return outcome;
}

// The distinct peers that `threads` concurrent borrowers come from, each making `rounds` calls
// that the backend holds for `holdMs`.
std::set<std::string> ConcurrentPeers(Pool& p, int threads, int rounds, int holdMs) {
  std::mutex mu;
  std::set<std::string> peers;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        auto o = PoolCall(p, Input("peer", {std::to_string(holdMs)}));
        std::lock_guard lock(mu);
        peers.insert(o && o->status.Ok() ? o->result : "failed");
      }
    });
  }
  for (auto& w : workers) w.join();
  return peers;
}

std::set<std::string> SequentialPeers(Pool& p, int calls) {
  std::set<std::string> peers;
  for (int i = 0; i < calls; ++i) {
    auto o = PoolCall(p, Input("peer"));
    peers.insert(o && o->status.Ok() ? o->result : "failed");
  }
  return peers;
}

class ConnectionSet : public ::testing::Test {
 protected:
  void SetUp() override {
    backend::InitRuntime();
    server_ = testsupport::TestBackend::Start();
    ASSERT_NE(server_, nullptr);
  }
  std::unique_ptr<testsupport::TestBackend> server_;
};

TEST_F(ConnectionSet, ConcurrentCallsOpenConnectionsUpToTheLimitSequentialOnesUseOne) {
  struct Case {
    int64_t idle;
    int connections;
  };
  // Several idle clients take turns (the idle queue is first in, first out), so sequential calls
  // come from different clients; they still share one connection.
  for (Case c : {Case{1, 1}, Case{1, 4}, Case{8, 4}, Case{1, 0}}) {
    SCOPED_TRACE("idle " + std::to_string(c.idle) + ", connections " +
                 std::to_string(c.connections));
    PoolPtr p = RelayPool(server_->Address(), c.idle, c.connections);
    ASSERT_NE(p, nullptr);

    std::set<std::string> first = SequentialPeers(*p, 20);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(first.count("failed"), 0u);

    std::set<std::string> concurrent = ConcurrentPeers(*p, 16, 3, 50);
    EXPECT_EQ(concurrent.count("failed"), 0u);
    EXPECT_EQ(concurrent.size(), static_cast<size_t>(std::max(c.connections, 1)));
    EXPECT_EQ(concurrent.count(*first.begin()), 1u) << "the first connection is one of them";

    std::set<std::string> after = SequentialPeers(*p, 20);
    EXPECT_EQ(after, first) << "after the burst, sequential calls are back on the first one";
    p->Destroy();
  }
}

// The trimmer closes idle channels sooner while it lives, so a test need not wait out a second.
class ShortTrimTimings {
 public:
  ShortTrimTimings() { backend::SetTrimTimings({.Every = 20ms, .Idle = 200ms}); }
  ~ShortTrimTimings() { backend::SetTrimTimings({}); }
};

// Connections beyond the first are closed once idle: a later burst comes from new ones, while
// the first connection is the same throughout.
TEST_F(ConnectionSet, IdleExtraConnectionsCloseAndTheFirstStays) {
  ShortTrimTimings timings;
  PoolPtr p = RelayPool(server_->Address(), 1, 4);
  ASSERT_NE(p, nullptr);
  std::shared_ptr<backend::ConnectionSet> set =
      backend::AcquireConnectionSet(server_->Address(), 4);
  std::set<std::string> first = SequentialPeers(*p, 1);
  std::set<std::string> before = ConcurrentPeers(*p, 16, 2, 50);
  ASSERT_EQ(before.size(), 4u);
  ASSERT_TRUE(Eventually([&] { return set->OpenChannels() == 1; }, 10s));
  std::set<std::string> after = ConcurrentPeers(*p, 16, 2, 50);
  ASSERT_EQ(after.size(), 4u);
  std::set<std::string> common;
  for (const std::string& peer : after) {
    if (before.count(peer)) common.insert(peer);
  }
  EXPECT_EQ(common, first);
  p->Destroy();
}

// Calls in flight while the backend dies get an answer each (a failure), none is lost or
// answered twice, and every connection of the set comes back by itself.
TEST_F(ConnectionSet, BackendRestartUnderConcurrentLoadLosesNoReply) {
  PoolPtr p = RelayPool(server_->Address(), 1, 4);
  ASSERT_NE(p, nullptr);
  constexpr int kThreads = 16;
  std::atomic<bool> restarted{false};
  std::atomic<int> issued{0}, answered{0}, lost{0}, twice{0}, okAfterRestart{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      bool seenOkAfter = false;
      auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end) {
        auto [client, err] = p->Get();
        if (err) continue;
        bool afterRestart = restarted.load();
        PendingCall call(client.get(), Input("peer", {"20"}));
        ++issued;
        auto o = call.Wait(15s);
        p->Put(std::move(client));
        if (!o) {
          ++lost;
          continue;
        }
        ++answered;
        if (afterRestart && o->status.Ok() && !seenOkAfter) {
          seenOkAfter = true;
          ++okAfterRestart;
        }
        if (call.Calls() != 1) ++twice;
        if (seenOkAfter && okAfterRestart.load() == kThreads) break;
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return answered.load() >= kThreads; }, 10s)) << "load under way";
  server_->Stop();
  std::this_thread::sleep_for(300ms);  // the outage: the test's input, not a wait
  ASSERT_TRUE(server_->Restart());
  restarted = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(answered.load(), issued.load());
  EXPECT_EQ(okAfterRestart.load(), kThreads) << "every borrower got answers again";

  // After the restart the set again spreads overlapping calls over all its connections.
  std::set<std::string> peers = ConcurrentPeers(*p, 16, 2, 50);
  EXPECT_EQ(peers.count("failed"), 0u);
  EXPECT_EQ(peers.size(), 4u);
  p->Destroy();
}

TEST(ResolveAddresses, NamesBecomeEachOfTheirAddresses) {
  using List = std::vector<std::string>;
  EXPECT_EQ(backend::ResolveAddresses({"127.0.0.1:5", "[::1]:6", "no-such-host.invalid:7"}),
            List({"127.0.0.1:5", "[::1]:6", "no-such-host.invalid:7"}))
      << "literals and names that do not resolve stay as written";
  List local = backend::ResolveAddresses({"localhost:8", "127.0.0.2:9"});
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.back(), "127.0.0.2:9");
  local.pop_back();
  std::set<std::string> distinct(local.begin(), local.end());
  EXPECT_EQ(distinct.size(), local.size()) << "each address once";
  EXPECT_EQ(distinct.count("127.0.0.1:8"), 1u);
  for (const std::string& address : local) {
    EXPECT_TRUE(address == "127.0.0.1:8" || address == "[::1]:8") << address;
  }
}

// Three backends behind one dialer, told apart by the address each call was made to.
class SeveralAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    backend::InitRuntime();
    std::vector<std::string> addresses;
    for (auto& server : servers_) {
      server = testsupport::TestBackend::Start();
      ASSERT_NE(server, nullptr);
      addresses.push_back(server->Address());
    }
    auto [dialer, err] = backend::NewDialer(addresses, 2);
    ASSERT_FALSE(err) << err.Text();
    auto [p, poolErr] = pool::grpc::New(1, 5, backend::NewClient, dialer);
    ASSERT_FALSE(poolErr) << poolErr.Text();
    pool_ = std::move(p);
  }
  void TearDown() override {
    if (pool_) pool_->Destroy();
  }

  // The address each of `calls` sequential calls reached, "failed" for a failed one.
  std::map<std::string, int> Sequential(int calls) {
    std::map<std::string, int> seen;
    for (int i = 0; i < calls; ++i) {
      auto o = PoolCall(*pool_, Input("authority"));
      ++seen[o && o->status.Ok() ? o->result : "failed"];
    }
    return seen;
  }

  // Makes calls until `calls` in a row have succeeded, at most 300 within ten seconds.
  bool SettlesIn(int calls) {
    auto end = std::chrono::steady_clock::now() + 10s;
    int inRow = 0;
    for (int i = 0; i < 300 && inRow < calls && std::chrono::steady_clock::now() < end; ++i) {
      auto o = PoolCall(*pool_, Input("authority"));
      inRow = o && o->status.Ok() ? inRow + 1 : 0;
      if (inRow == 0) std::this_thread::sleep_for(20ms);
    }
    return inRow >= calls;
  }

  // Makes calls until each running backend has answered one (each is then connected), at most
  // 300 within ten seconds.
  bool AllAnswer() {
    std::set<std::string> waiting;
    for (auto& server : servers_) {
      if (server->Running()) waiting.insert(server->Address());
    }
    auto end = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 300 && !waiting.empty() && std::chrono::steady_clock::now() < end; ++i) {
      auto o = PoolCall(*pool_, Input("authority"));
      if (o && o->status.Ok()) waiting.erase(o->result);
      if (!waiting.empty()) std::this_thread::sleep_for(5ms);
    }
    return waiting.empty();
  }

  std::unique_ptr<testsupport::TestBackend> servers_[3];
  PoolPtr pool_;
};

TEST_F(SeveralAddresses, SequentialCallsTakeTheBackendsInTurn) {
  ASSERT_TRUE(AllAnswer());
  std::map<std::string, int> seen = Sequential(30);
  EXPECT_EQ(seen, (std::map<std::string, int>{{servers_[0]->Address(), 10},
                                              {servers_[1]->Address(), 10},
                                              {servers_[2]->Address(), 10}}));
}

TEST_F(SeveralAddresses, ABackendDownIsSkippedAndUsedAgainOnceBack) {
  ASSERT_TRUE(AllAnswer());
  servers_[1]->Stop();
  ASSERT_TRUE(SettlesIn(6)) << "calls succeed on the others once the failure is known";
  std::map<std::string, int> seen = Sequential(30);
  EXPECT_EQ(seen, (std::map<std::string, int>{{servers_[0]->Address(), 15},
                                              {servers_[2]->Address(), 15}}));

  ASSERT_TRUE(servers_[1]->Restart());
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    back = Sequential(3).count(servers_[1]->Address()) > 0;
    if (!back) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back) << "the restarted backend gets calls again";
  ASSERT_TRUE(AllAnswer());
  EXPECT_EQ(Sequential(30), (std::map<std::string, int>{{servers_[0]->Address(), 10},
                                                        {servers_[1]->Address(), 10},
                                                        {servers_[2]->Address(), 10}}));
  // Overlapping calls too, on the extra channels the restarted backend opens anew.
  std::set<std::string> answered;
  std::mutex mu;
  std::vector<std::thread> workers;
  int failed = 0;
  for (int t = 0; t < 12; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        auto o = PoolCall(*pool_, Input("authority", {"20"}));
        std::lock_guard lock(mu);
        if (o && o->status.Ok()) {
          answered.insert(o->result);
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(answered.size(), 3u);
}

TEST_F(SeveralAddresses, AllDownIsUnavailableUntilOneComesBack) {
  ASSERT_TRUE(SettlesIn(3));
  for (auto& server : servers_) server->Stop();
  std::optional<Outcome> o;
  for (int i = 0; i < 100; ++i) {
    o = PoolCall(*pool_, Input("authority"));
    if (o && o->status.message == "grpc: the connection is unavailable") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status.code, 14);
  EXPECT_EQ(o->status.Text(),
            "rpc error: code = Unavailable desc = grpc: the connection is unavailable");

  ASSERT_TRUE(servers_[2]->Restart());
  ASSERT_TRUE(SettlesIn(6)) << "one backend back is enough";
  EXPECT_EQ(Sequential(6), (std::map<std::string, int>{{servers_[2]->Address(), 6}}));
}

}  // namespace
