// Backend calls on our completion queues, against a real backend in its own process: where a
// call's end runs, and a cancellation racing the answer. These cases also run under
// ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/client.h"
#include "backend/completion_queues.h"
#include "backend/shared_channel.h"
#include "tests/support/eventually.h"
#include "tests/support/test_backend.h"

namespace {

using namespace std::chrono_literals;
using backend::Status;

constexpr unsigned kQueueThreads = 3;

ServerInput Echo(const std::string& text) {
  ServerInput in;
  in.set_target("Test");
  in.set_method("echo");
  in.add_params(text);
  return in;
}

// The ends of calls, each with the thread it ran on, awaited with a bound.
class Ends {
 public:
  struct End {
    std::string result;
    Status status;
    std::thread::id thread;
    int times = 0;
  };

  backend::ExecCallback For(const std::string& key) {
    return [this, key](ServerOutput out, Status st) {
      std::lock_guard lock(mu_);
      End& end = ends_[key];
      end.result = out.result();
      end.status = std::move(st);
      end.thread = std::this_thread::get_id();
      ++end.times;
      ++count_;
      cv_.notify_all();
    };
  }

  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= count; });
  }

  std::map<std::string, End> Snapshot() {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, End> ends_;
  size_t count_ = 0;
};

struct Dialled {
  backend::ConnectionPtr connection;
  std::shared_ptr<backend::KolvantaApiServerClient> client;
};

Dialled DialClient(const std::string& address) {
  auto [connection, err] = backend::Dial(address);
  EXPECT_FALSE(err) << err.Text();
  auto [client, clientErr] = backend::NewClient(connection);
  EXPECT_FALSE(clientErr) << clientErr.Text();
  return {connection, client};
}

class CallQueue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend::InitRuntime();
    // Each case runs in a process of its own, so no call has made the queues yet.
    backend::SetCallQueueThreads(kQueueThreads);
    server_ = testsupport::TestBackend::Start().release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testsupport::TestBackend* server_;
};
testsupport::TestBackend* CallQueue::server_ = nullptr;

// Calls from several threads, all in flight at once, each end once on a thread of the queue:
// never a caller's, and on no more threads than the queue has.
TEST_F(CallQueue, CallsEndOnceOnTheQueuesThreadsNeverTheCallers) {
  Dialled d = DialClient(server_->Address());
  constexpr unsigned kCallers = 4;
  constexpr int kCalls = 40;
  Ends ends;
  std::set<std::thread::id> callers{std::this_thread::get_id()};
  std::mutex callersMu;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard lock(callersMu);
        callers.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < kCalls; ++i) {
        const std::string key = std::to_string(t) + "." + std::to_string(i);
        d.client->Exec(Echo(key), ends.For(key));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(ends.WaitFor(kCallers * kCalls, 20s));

  std::map<std::string, Ends::End> seen = ends.Snapshot();
  std::set<std::thread::id> queueThreads;
  for (unsigned t = 0; t < kCallers; ++t) {
    for (int i = 0; i < kCalls; ++i) {
      const std::string key = std::to_string(t) + "." + std::to_string(i);
      const Ends::End& end = seen[key];
      EXPECT_EQ(end.times, 1) << key;
      EXPECT_TRUE(end.status.Ok()) << key << ": " << end.status.Text();
      EXPECT_EQ(end.result, key);
      EXPECT_EQ(callers.count(end.thread), 0u) << key << " ended on its caller's thread";
      queueThreads.insert(end.thread);
    }
  }
  EXPECT_LE(queueThreads.size(), kQueueThreads);
  EXPECT_FALSE(d.connection->Close());
}

// One call at a time, as one connection makes them: a queue thread beyond the first parks after
// the call it ends, so each of them ends one call at most and the first ends all the others.
TEST_F(CallQueue, OneCallAtATimeEndsOnTheFirstThreadOnceTheOthersHaveParked) {
  Dialled d = DialClient(server_->Address());
  constexpr int kCalls = 20;
  Ends ends;
  for (int i = 0; i < kCalls; ++i) {
    const std::string key = "one." + std::to_string(i);
    d.client->Exec(Echo(key), ends.For(key));
    ASSERT_TRUE(ends.WaitFor(static_cast<size_t>(i + 1), 20s)) << key;
  }
  std::map<std::thread::id, int> callsByThread;
  for (const auto& [key, end] : ends.Snapshot()) ++callsByThread[end.thread];
  int threadsWithMore = 0;
  for (const auto& [thread, calls] : callsByThread) threadsWithMore += calls > 1 ? 1 : 0;
  EXPECT_EQ(threadsWithMore, 1);
  EXPECT_LE(callsByThread.size(), kQueueThreads);
  EXPECT_FALSE(d.connection->Close());
}

// A cancellation from another thread at about the moment the answer comes: the call ends once,
// answered or cancelled, and the canceller stays harmless once it has ended, from any thread.
TEST_F(CallQueue, CancellationRacingTheAnswerEndsTheCallOnce) {
  Dialled d = DialClient(server_->Address());
  constexpr int kRounds = 200;
  Ends ends;
  std::vector<std::function<void()>> cancels(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = std::to_string(round);
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      // Later rounds wait longer, so that some cancellations land on the answer's arrival.
      for (int spin = 0; spin < round * 50; ++spin) std::this_thread::yield();
      cancels[round]();
    });
    backend::CallOptions options;
    options.Cancel = &cancels[round];
    d.client->Exec(options, Echo(key), ends.For(key));
    go.store(true);
    canceller.join();
  }
  ASSERT_TRUE(ends.WaitFor(kRounds, 30s));
  std::thread late([&] {
    for (auto& cancel : cancels) cancel();
  });
  late.join();

  int answered = 0;
  int cancelled = 0;
  for (const auto& [key, end] : ends.Snapshot()) {
    EXPECT_EQ(end.times, 1) << key;
    if (end.status.Ok()) {
      EXPECT_EQ(end.result, key);
      ++answered;
    } else {
      EXPECT_EQ(end.status.code, 1) << key << ": " << end.status.Text();
      ++cancelled;
    }
  }
  EXPECT_EQ(answered + cancelled, kRounds);
  EXPECT_FALSE(d.connection->Close());
}

// A call's end may start the next call from the queue's thread, as a stream asks for its next
// message there: a chain of calls, each started by the end of the one before, all end.
TEST_F(CallQueue, AnEndMayStartTheNextCallOnTheQueueThread) {
  Dialled d = DialClient(server_->Address());
  constexpr int kChain = 50;
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  Status last;
  std::function<void(int)> next = [&](int n) {
    d.client->Exec(Echo(std::to_string(n)), [&, n](ServerOutput out, Status st) {
      bool more = st.Ok() && out.result() == std::to_string(n) && n + 1 < kChain;
      {
        std::lock_guard lock(mu);
        ++ended;
        last = st;
        cv.notify_all();
      }
      if (more) next(n + 1);
    });
  };
  next(0);
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return ended == kChain; })) << ended << " ended";
  EXPECT_TRUE(last.Ok()) << last.Text();
  lock.unlock();
  EXPECT_FALSE(d.connection->Close());
}

// A connection closed while its calls are in flight leaves each call as an owner of the channel;
// the last of them to end lets it go on a queue thread, which hands its end to a thread of its
// own, and the next channel opens and serves.
TEST_F(CallQueue, ChannelWhoseLastOwnerEndsOnAQueueThreadGoesCleanly) {
  size_t channelsBefore = backend::LiveGrpcChannels();
  for (int round = 0; round < 4; ++round) {
    Dialled d = DialClient(server_->Address());
    Ends ends;
    for (int i = 0; i < 8; ++i)
      d.client->Exec(Echo(std::to_string(i)), ends.For(std::to_string(i)));
    EXPECT_FALSE(d.connection->Close());
    ASSERT_TRUE(ends.WaitFor(8, 10s)) << "round " << round;
    for (const auto& [key, end] : ends.Snapshot()) {
      EXPECT_TRUE(end.status.Ok()) << key << ": " << end.status.Text();
    }
    EXPECT_TRUE(
        testsupport::Eventually([&] { return backend::LiveGrpcChannels() == channelsBefore; }, 10s))
        << "round " << round;
  }
}

}  // namespace
