// The backend client against a real gRPC backend in its own process: answers, statuses, limits,
// a backend that is down, dies mid-call or comes back, and the shared channel's lifetime.
#include <grpc/support/log.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "backend/client.h"
#include "backend/connection_set.h"
#include "backend/shared_channel.h"
#include "logging/log.h"
#include "pool/grpc/pool.h"
#include "tests/support/eventually.h"
#include "tests/support/test_backend.h"

namespace backend {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Status; a failed comparison then prints the JSON form instead of raw bytes.
void PrintTo(const Status& s, std::ostream* os) { *os << s.JSON(); }
}  // namespace backend

namespace {

using namespace std::chrono_literals;
using backend::Status;
using testsupport::Eventually;

// With calls at 0 the other members are only defaults, and a default Status equals that of a
// successful call, so calls is what tells an answer from none.
struct Outcome {
  ServerOutput output;
  Status status;
  int calls = 0;  // how many times the callback ran
};

// One Exec whose outcome can be awaited with a bound; the state outlives a late callback.
class PendingCall {
 public:
  PendingCall(backend::KolvantaApiServerClient* client, ServerInput input,
              const backend::CallOptions& options = {})
      : state_(std::make_shared<state>()) {
    // The callback holds its own reference to the state and never touches this, so a PendingCall
    // may be destroyed before its answer comes. The state is made in the initializer list because
    // the callback may run as soon as Exec is called.
    client->Exec(options, std::move(input), [s = state_](ServerOutput out, Status st) {
      std::lock_guard lock(s->mu);
      s->outcome.output = std::move(out);
      s->outcome.status = std::move(st);
      // A count rather than a flag, so that a callback run twice shows up in the tests that expect
      // exactly 1.
      ++s->outcome.calls;
      s->cv.notify_all();
    });
  }

  // The outcome, or nullopt when no answer came within `limit`.
  std::optional<Outcome> Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    // The predicate is checked before sleeping, so an answer that came earlier is returned at once
    // and a spurious wakeup is ignored. Running out of time changes nothing, and the same call can
    // be waited for again with a longer limit.
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->outcome.calls > 0; }))
      return std::nullopt;
    return state_->outcome;
  }

  int Calls() {
    std::lock_guard lock(state_->mu);
    return state_->outcome.calls;
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    Outcome outcome;
  };
  std::shared_ptr<state> state_;
};

ServerInput Input(std::string target, std::string method, std::vector<std::string> params = {}) {
  ServerInput in;
  in.set_target(std::move(target));
  in.set_method(std::move(method));
  for (auto& p : params) in.add_params(std::move(p));
  return in;
}

// A dialled connection and the client made on it.
struct Dialled {
  backend::ConnectionPtr connection;
  std::shared_ptr<backend::KolvantaApiServerClient> client;
  backend::KolvantaApiServerClient* operator->() const { return client.get(); }
  backend::KolvantaApiServerClient* get() const { return client.get(); }
};

Dialled DialClient(const std::string& address) {
  auto [connection, err] = backend::Dial(address);
  // These checks record a failure but do not stop, since the ASSERT forms cannot be used in a
  // function that returns a value. After a failed dial the caller still gets a Dialled, whose
  // client may be null.
  EXPECT_FALSE(err) << err.Text();
  auto [client, clientErr] = backend::NewClient(connection);
  EXPECT_FALSE(clientErr) << clientErr.Text();
  return {connection, client};
}

Outcome CallOnce(const Dialled& d, ServerInput in, std::chrono::milliseconds limit = 10s) {
  PendingCall call(d.get(), std::move(in));
  auto outcome = call.Wait(limit);
  EXPECT_TRUE(outcome.has_value()) << "no answer in time";
  // On a timeout the test is already marked as failed; the empty Outcome, with calls at 0, only
  // lets the caller go on.
  return outcome.value_or(Outcome{});
}

// Calls until the backend answers `echo`, at most `tries` times, pausing between tries.
bool CallsSucceedAgain(const Dialled& d, int tries) {
  // Every failed try is followed by the pause, so 100 tries give a returning backend at least 20
  // seconds, while a single try just asks whether the channel works now.
  for (int i = 0; i < tries; ++i) {
    Outcome o = CallOnce(d, Input("Test", "echo", {"back"}));
    if (o.status.Ok() && o.output.result() == "back") return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// A port that nothing listens on: bound, never listened, then released.
int ClosedPort() {
  // A backend is started to obtain a port and then stopped, so the number was usable a moment ago
  // and calls to it now find no server.
  auto backend = testsupport::TestBackend::Start();
  EXPECT_NE(backend, nullptr);
  // The failure is recorded above; returning a number merely lets the caller finish.
  if (!backend) return 1;
  int port = backend->Port();
  backend->Stop();
  return port;
}

class BackendCall : public ::testing::Test {
 protected:
  // One backend process serves all the tests of this fixture, so none of them may stop it; tests
  // that need it down start their own. What it remembers, such as cancelled calls, carries over
  // between tests, which is why held calls bear distinct labels.
  static void SetUpTestSuite() {
    backend::InitRuntime();
    server_ = testsupport::TestBackend::Start().release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testsupport::TestBackend* server_;
};
testsupport::TestBackend* BackendCall::server_ = nullptr;

TEST_F(BackendCall, AnswersAndStatuses) {
  Dialled d = DialClient(server_->Address());
  const std::string limitText = "4194304";
  struct Case {
    const char* name;
    ServerInput input;
    Status status;
    std::string result;
  };
  // The two rows at the limit differ by one byte. The answer's result field costs one byte of tag
  // and four of length, so 4194299 characters make a message of 4194304 bytes, exactly the limit,
  // and 4194300 make the 4194305 that the error text quotes.
  const std::vector<Case> cases = {
      {"result", Input("Test", "echo", {"a", "b"}), {}, "a,b"},
      {"params in order, empty kept", Input("Test", "echo", {"x", ""}), {}, "x,"},
      {"unknown target", Input("A", "b", {"x", ""}), {12, "unknown target A", {}}, ""},
      {"wire bytes", Input("Test", "raw", {"x", ""}), {}, "0a045465737412037261771a01781a00"},
      {"empty answer reads as empty result", Input("Test", "empty"), {}, ""},
      {"backend status with details",
       Input("Test", "status",
             {"3", "bad input", "type.googleapis.com/google.rpc.BadRequest", "\x0a\x02xy"}),
       {3, "bad input", {{"type.googleapis.com/google.rpc.BadRequest", "\x0a\x02xy"}}},
       ""},
      {"backend's own unavailable keeps its message",
       Input("Test", "status", {"14", "down for maintenance"}),
       {14, "down for maintenance", {}},
       ""},
      {"unknown code passes through", Input("Test", "status", {"99", "odd"}), {99, "odd", {}}, ""},
      {"answer at the limit", Input("Test", "big", {"4194299"}), {}, std::string(4194299, 'x')},
      {"answer over the limit",
       Input("Test", "big", {"4194300"}),
       {8, "grpc: received message larger than max (4194305 vs. " + limitText + ")", {}},
       ""},
      {"unknown method", Input("Test", "nope"), {12, "unknown method nope", {}}, ""},
      {"unreadable answer",
       Input("Test", "garbage"),
       {13, "failed to parse the backend's answer", {}},
       ""},
      {"no answer message",
       Input("Test", "nomessage"),
       {13, "No message returned for unary request", {}},
       ""},
      {"after all of these", Input("Test", "echo", {"still"}), {}, "still"},
  };
  // All rows go through one client in order, so a refused or unreadable answer that damaged the
  // channel would make a later row fail; the last echo covers the rows before it.
  for (const Case& c : cases) {
    Outcome o = CallOnce(d, c.input);
    EXPECT_EQ(o.calls, 1) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.status.Text();
    // Compared without printing: some results are megabytes long.
    EXPECT_TRUE(o.output.result() == c.result)
        << c.name << ": result of " << o.output.result().size() << " bytes";
  }
}

TEST_F(BackendCall, RequestOverTheLimitIsRefusedLocally) {
  Dialled d = DialClient(server_->Address());
  // The parameter alone fills 4194304 bytes, so the target, the method and the field headers push
  // the request over the limit. The echo that follows shows that the refusal leaves the channel
  // usable.
  Outcome o = CallOnce(d, Input("Test", "echo", {std::string(4194304, 'p')}));
  EXPECT_EQ(o.status.code, 8) << o.status.Text();
  EXPECT_TRUE(CallsSucceedAgain(d, 1));
}

TEST_F(BackendCall, CallCarriesAuthorityAndNothingOfOurOwn) {
  Dialled d = DialClient(server_->Address());
  Outcome o = CallOnce(d, Input("Test", "meta"));
  ASSERT_TRUE(o.status.Ok()) << o.status.Text();
  // The whole string is compared, so a default deadline or one more metadata key added to plain
  // calls fails here.
  EXPECT_EQ(o.output.result(),
            "authority=" + server_->Address() + ";deadline=none;metadata=user-agent");
}

TEST_F(BackendCall, OptionsAddADeadlineAndMetadata) {
  Dialled d = DialClient(server_->Address());
  // The key cookie appears twice with another key between, to show that repeated keys are all sent
  // and keep their order: a=1 comes before c=3 in the answer below. The options hold only a
  // pointer to this list, which therefore lives as long as the test.
  const backend::Metadata headers = {{"cookie", "a=1"}, {"x-b", "2"}, {"cookie", "c=3"}};
  backend::CallOptions options;
  options.Timeout = std::chrono::seconds(7);
  options.Headers = &headers;
  PendingCall deadline(d.get(), Input("Test", "deadline"), options);
  PendingCall metadata(d.get(), Input("Test", "metadata"), options);
  auto seen = deadline.Wait(10s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->output.result(), "7");
  seen = metadata.Wait(10s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->output.result(), "cookie=a=1\ncookie=c=3\nx-b=2");

  // The same options now carry a limit far shorter than the hold, so the call has to end by its
  // deadline, with status 4, well within the ten seconds waited.
  options.Timeout = std::chrono::seconds(1);
  PendingCall expired(d.get(), Input("Test", "hold", {"20000", "expired"}), options);
  seen = expired.Wait(10s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->status, (Status{4, "Deadline Exceeded", {}}));
}

TEST_F(BackendCall, ACancelHookEndsTheCallAndIsHarmlessOnceItEnded) {
  Dialled d = DialClient(server_->Address());
  std::function<void()> cancel;
  backend::CallOptions options;
  options.Cancel = &cancel;
  PendingCall held(d.get(), Input("Test", "hold", {"20000", "unit-cancel"}), options);
  // The hook has to be filled in by the time Exec returns. This stops the test if it is not,
  // because calling an empty std::function throws.
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(held.Wait(200ms).has_value());  // a gap of the test's choosing: still held
  cancel();
  auto seen = held.Wait(10s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->status.code, 1) << seen->status.Text();
  // The call has already ended with status 1, so this second use of the hook must have no effect.
  cancel();
  // The call ends here at once; the backend hears of it a moment later.
  bool recorded = false;
  // Up to 100 questions with 50 ms between them give the backend about five seconds to notice. The
  // label unit-cancel picks out this call from others it has seen cancelled.
  for (int attempt = 0; attempt < 100 && !recorded; ++attempt) {
    recorded = CallOnce(d, Input("Test", "cancelled")).output.result().find("unit-cancel") !=
               std::string::npos;
    if (!recorded) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(recorded) << "the backend never saw the cancellation";

  // A hook whose call has answered and been freed does nothing, from any thread.
  std::function<void()> late;
  options.Cancel = &late;
  PendingCall answered(d.get(), Input("Test", "echo", {"x"}), options);
  seen = answered.Wait(10s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->output.result(), "x");
  // The thread is joined at once because it uses the local hook by reference, and so that the
  // count below is read after the hook has run.
  std::thread([&late] { late(); }).join();
  EXPECT_EQ(answered.Calls(), 1);
}

TEST_F(BackendCall, SlowBackendIsWaitedFor) {
  Dialled d = DialClient(server_->Address());
  // One call is waited for twice: the first wait must run out and the second must get the answer,
  // with the callback run once in all.
  PendingCall call(d.get(), Input("Test", "sleep", {"1500"}));
  EXPECT_FALSE(call.Wait(300ms).has_value());  // a gap of the test's choosing: still sleeping
  auto o = call.Wait(10s);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->status.Ok()) << o->status.Text();
  EXPECT_EQ(o->output.result(), "slept");
  EXPECT_EQ(call.Calls(), 1);
}

TEST_F(BackendCall, ConnectionsShareOneChannelUntilTheLastCloses) {
  // Counts are compared with the value at the start, not with zero, so channels that other tests
  // in the same process still hold do not matter.
  size_t before = backend::LiveChannelCount();
  Dialled a = DialClient(server_->Address());
  Dialled b = DialClient(server_->Address());
  EXPECT_EQ(backend::LiveChannelCount(), before + 1);
  EXPECT_TRUE(CallOnce(a, Input("Test", "echo", {"1"})).status.Ok());
  EXPECT_FALSE(a.connection->Close());
  EXPECT_EQ(backend::LiveChannelCount(), before + 1);
  EXPECT_TRUE(CallOnce(b, Input("Test", "echo", {"2"})).status.Ok());

  // The channel is still alive through b, yet a call on a must fail: being closed belongs to each
  // connection, not to the channel they share. The callback still runs exactly once, and a second
  // Close reports the same error.
  Outcome closed = CallOnce(a, Input("Test", "echo"));
  EXPECT_EQ(closed.status, (Status{1, "grpc: the client connection is closing", {}}));
  EXPECT_EQ(closed.calls, 1);
  EXPECT_EQ(a.connection->Close().Text(), "grpc: the client connection is closing");

  EXPECT_FALSE(b.connection->Close());
  EXPECT_EQ(backend::LiveChannelCount(), before);
}

// A connection closed while its call is in flight leaves that call as the channel's last owner,
// so the channel ends when the call's callback does. Each round must leave gRPC able to make and
// serve the next channel (under the sanitizers, a channel torn down on its own callback thread
// shows as a double free).
TEST_F(BackendCall, ChannelWhoseLastOwnerIsACallInFlightEndsCleanly) {
  size_t before = backend::LiveChannelCount();
  size_t channelsBefore = backend::LiveGrpcChannels();
  for (int round = 0; round < 4; ++round) {
    Dialled d = DialClient(server_->Address());
    PendingCall call(d.get(), Input("Test", "sleep", {"100"}));
    // Close succeeds with the call still in flight and does not cancel it; the answer below has to
    // be Ok.
    EXPECT_FALSE(d.connection->Close());
    auto o = call.Wait(10s);
    ASSERT_TRUE(o.has_value()) << "round " << round;
    EXPECT_TRUE(o->status.Ok()) << o->status.Text();
    // This count is read directly, since it must have dropped by the time the callback has
    // delivered the outcome. The count of gRPC channels below drops later and has to be polled.
    EXPECT_EQ(backend::LiveChannelCount(), before) << "round " << round;
    // The next round starts once the channel has ended (on a thread of its own).
    EXPECT_TRUE(Eventually([&] { return backend::LiveGrpcChannels() == channelsBefore; }, 10s))
        << "round " << round;
  }
  Dialled d = DialClient(server_->Address());
  EXPECT_TRUE(CallsSucceedAgain(d, 1));
  EXPECT_FALSE(d.connection->Close());
}

TEST(BackendDial, Refusals) {
  EXPECT_EQ(backend::Dial("").second.Text(), "backend address is empty");
  // This class shares only the pool's interface with the connections that Dial makes. The check
  // below is done by the compiler, so accepting such a type would break the build, not a run.
  class other final : public pool::grpc::Connection {
    errors::Error Close() override { return {}; }
  };
  static_assert(!std::is_invocable_v<decltype(&backend::NewClient), std::shared_ptr<other>>,
                "a connection that Dial did not make is refused");
  // A null pointer gets past the type check, so it must be refused at run time, with an error and
  // not a crash.
  EXPECT_TRUE(backend::NewClient(nullptr).second);
}

TEST(BackendDown, CallsFailAtOnceWithUnavailable) {
  backend::InitRuntime();
  Dialled d = DialClient("127.0.0.1:" + std::to_string(ClosedPort()));
  // Repeated because the first call meets a fresh channel and the later ones a channel that has
  // already failed; all must give the same status and text.
  for (int i = 0; i < 3; ++i) {
    Outcome o = CallOnce(d, Input("Test", "echo"));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, (Status{14, "grpc: the connection is unavailable", {}})) << o.status.Text();
    EXPECT_EQ(o.status.Text(),
              "rpc error: code = Unavailable desc = grpc: the connection is unavailable");
    EXPECT_EQ(o.status.JSON(), R"({"code":14,"message":"grpc: the connection is unavailable"})");
  }
  EXPECT_FALSE(d.connection->Close());
}

TEST(BackendDown, ComesUpLaterAndCallsSucceed) {
  backend::InitRuntime();
  auto server = testsupport::TestBackend::Start();
  ASSERT_NE(server, nullptr);
  // Starting and stopping first yields an address that is known but not served. The client goes on
  // using the address it dialled, so the test depends on Restart serving there again.
  server->Stop();
  Dialled d = DialClient(server->Address());
  EXPECT_EQ(CallOnce(d, Input("Test", "echo")).status.code, 14);
  ASSERT_TRUE(server->Restart());
  EXPECT_TRUE(CallsSucceedAgain(d, 100));
  EXPECT_FALSE(d.connection->Close());
}

TEST(BackendDown, DiesMidCallThenComesBack) {
  backend::InitRuntime();
  auto server = testsupport::TestBackend::Start();
  ASSERT_NE(server, nullptr);
  Dialled d = DialClient(server->Address());
  ASSERT_TRUE(CallsSucceedAgain(d, 1));

  PendingCall call(d.get(), Input("Test", "hold", {"30000", "mid-call"}));
  // The backend may be stopped only once it reports holding this call. Stopped earlier, the test
  // could end up checking a call to a dead backend instead of one cut off midway.
  EXPECT_TRUE(Eventually(
      [&] {
        return CallOnce(d, Input("Test", "holding")).output.result().find("mid-call") !=
               std::string::npos;
      },
      10s))
      << "the call never reached the backend";
  server->Stop();
  auto o = call.Wait(10s);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->status.code, 14) << o->status.Text();
  // The code is fixed but the wording is not, as it depends on how the connection broke.
  EXPECT_FALSE(o->status.message.empty());

  ASSERT_TRUE(server->Restart());
  EXPECT_TRUE(CallsSucceedAgain(d, 100));
  // Read after the backend is back and answering, so a lost call that was sent again and answered
  // a second time would show as 2.
  EXPECT_EQ(call.Calls(), 1);
  EXPECT_FALSE(d.connection->Close());
}

// Reads what the line logger wrote while `fn` ran.
template <class Fn>
std::string CaptureLog(Fn fn) {
  // Nothing reads the pipe until fn has returned, so fn must log less than the pipe can buffer, or
  // its write would block for good.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  logging::SetOutputFd(fds[1]);
  fn();
  // The logger goes back to stderr before the write end is closed, so no later line goes to a
  // closed descriptor. Closing that end is what lets the read loop below reach end of file; left
  // open, it would wait forever.
  logging::SetOutputFd(STDERR_FILENO);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(RuntimeLog, LibraryLinesGoThroughTheLineLoggerAboveErrorOnly) {
  backend::InitRuntime();
  std::string out = CaptureLog([] {
    gpr_log(GPR_INFO, "informational %d", 1);
    gpr_log(GPR_DEBUG, "debugging %d", 2);
    gpr_log(GPR_ERROR, "broken %d", 3);
  });
  EXPECT_EQ(out.find("informational"), std::string::npos) << out;
  EXPECT_EQ(out.find("debugging"), std::string::npos) << out;
  ASSERT_NE(out.find("broken 3\n"), std::string::npos) << out;
  // Exactly one newline means that the error took one line and that the two lower levels added
  // nothing, not even an empty line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(RuntimeLog, DownBackendLogsNothing) {
  backend::InitRuntime();
  // Found before the capture begins, so that starting and stopping the helper backend cannot add
  // lines; the dial, the calls and the close are all inside it.
  int port = ClosedPort();
  std::string out = CaptureLog([&] {
    Dialled d = DialClient("127.0.0.1:" + std::to_string(port));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CallOnce(d, Input("Test", "echo")).status.code, 14);
    EXPECT_FALSE(d.connection->Close());
  });
  EXPECT_EQ(out, "");
}

// The relay's pool with the real creators: concurrent borrowers all get answers, and afterwards
// exactly the idle client is left open.
TEST_F(BackendCall, PoolWithRealCreatorsUnderConcurrentBorrowers) {
  std::atomic<int> opened{0}, closed{0};
  // It wraps a real connection to count closes. NewClient takes only the type that Dial returns,
  // so the client creator below has to hand it inner_ and not the wrapper.
  class countedConnection final : public pool::grpc::Connection {
   public:
    countedConnection(backend::ConnectionPtr inner, std::atomic<int>& closed)
        : inner_(std::move(inner)), closed_(closed) {}
    errors::Error Close() override {
      ++closed_;
      return inner_->Close();
    }
    backend::ConnectionPtr inner_;
    std::atomic<int>& closed_;
  };
  std::string address = server_->Address();
  auto [p, err] = pool::grpc::New(
      1, 5, [](std::shared_ptr<countedConnection> c) { return backend::NewClient(c->inner_); },
      [&]() -> errors::Result<std::shared_ptr<countedConnection>> {
        auto [c, e] = backend::Dial(address);
        // A failed dial returns before the count goes up, so opened minus closed is the number of
        // connections really open.
        if (e) return {nullptr, e};
        ++opened;
        return {std::make_shared<countedConnection>(c, closed), {}};
      });
  ASSERT_FALSE(err) << err.Text();

  constexpr int kThreads = 8, kCalls = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto [client, getErr] = p->Get();
        // A failed borrow is only skipped here, but it leaves ok short of the 160 expected from 8
        // threads with 20 calls each.
        if (getErr) continue;
        PendingCall call(client.get(),
                         Input("Test", "echo", {std::to_string(t), std::to_string(i)}));
        auto o = call.Wait(10s);
        // The answer must repeat this thread's and this round's numbers, such as 3,7, so an answer
        // delivered to the wrong borrower is not counted.
        if (o && o->status.Ok() &&
            o->output.result() == std::to_string(t) + "," + std::to_string(i))
          ++ok;
        // The client goes back only after the wait, so with answers in time no borrower gets one
        // whose call is still running.
        p->Put(std::move(client));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(p->Available(), 1);
  // Read after all threads have joined, when each borrowed client has been put back: one
  // connection stays open for the idle client, and Destroy must then close that one too.
  EXPECT_EQ(opened.load() - closed.load(), 1);
  p->Destroy();
  EXPECT_EQ(opened.load(), closed.load());
}

}  // namespace
