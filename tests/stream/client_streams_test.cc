// One client's streams against a backend of the test's own whose results come from threads of
// their own, racing the stream's ends on the executor: the client's cancel, a drain's EndAll, the
// disconnect, the backend's own end and the client going away. Whatever wins, every stream's
// envelopes are its results in order and then at most one end, nothing after it, and every
// backend call is driven to its end. Also run under ThreadSanitizer.
#include "stream/client_streams.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netio/asio.h"
#include "tests/support/eventually.h"
#include "tests/support/run_on.h"

namespace {

namespace asio = netio::asio;
using std::chrono::milliseconds;

// A backend stream: `results` results, each once the one before it was asked for, then `end`;
// a cancel stops it at the next result, and it ends Canceled.
class fakeCall final : public backend::StreamCall {
 public:
  fakeCall(int results, backend::Status end) : results_(results), end_(std::move(end)) {}

  void Start(std::shared_ptr<backend::StreamReceiver> receiver) {
    thread_ = std::thread([this, receiver = std::move(receiver)]() mutable {
      bool cancelled = false;
      for (int i = 1; i <= results_; ++i) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if ((cancelled = cancelled_)) break;
        }
        if (receiver->Received(std::to_string(i))) Next();
        std::unique_lock<std::mutex> lock(mu_);
        if (!asked_.wait_for(lock, milliseconds(10000), [&] { return nexts_ >= i; })) {
          unasked_ = true;
          return;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled = cancelled || cancelled_;
      }
      receiver->Ended(cancelled ? backend::Status{1, "cancelled", {}} : end_);
      receiver.reset();
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    });
  }

  void Next() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++nexts_;
    asked_.notify_all();
  }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    asked_.notify_all();
  }

  // Joins the call's thread; whether it got to its end.
  bool Join() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return ended_ && !unasked_;
  }

 private:
  const int results_;
  const backend::Status end_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable asked_;
  int nexts_ = 0;
  bool cancelled_ = false;
  bool ended_ = false;
  bool unasked_ = false;
};

// The client's write path: each envelope is "written" a turn of the executor later.
class fakeOutlet final : public stream::Outlet {
 public:
  explicit fakeOutlet(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void Send(std::string envelope, std::function<void(bool)> written) override {
    asio::post(executor_, [this, envelope = std::move(envelope), written = std::move(written)] {
      sent.push_back(envelope);
      written(true);
    });
  }

  // Nothing is written from other threads here.
  void FinishSend(std::function<void(bool)> written) override { written(false); }

  // Executor only.
  std::vector<std::string> sent;

 private:
  asio::any_io_executor executor_;
};

class StreamRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
    shared_.settings.MaxPerClient = 1000;
    shared_.start = [this](const backend::CallOptions&, ServerInput input,
                           std::shared_ptr<backend::StreamReceiver> receiver) {
      const int results = std::stoi(input.params(0));
      const int32_t code = input.params_size() > 1 ? std::stoi(input.params(1)) : 0;
      auto call =
          std::make_shared<fakeCall>(results, backend::Status{code, code == 0 ? "" : "failed", {}});
      {
        std::lock_guard<std::mutex> lock(callsMu_);
        calls_.push_back(call);
      }
      call->Start(std::move(receiver));
      return call;
    };
    outlet_ = std::make_shared<fakeOutlet>(io_.get_executor());
    streams_ = std::make_shared<stream::ClientStreams>(shared_, nullptr, outlet_,
                                                       std::weak_ptr<websocket::Connection>(),
                                                       io_.get_executor(), true);
  }

  void TearDown() override {
    OnExecutor([this] { streams_.reset(); });
    work_.reset();
    runner_.join();
  }

  // Runs `fn` on the executor and waits for it.
  template <class Fn>
  void OnExecutor(Fn fn) {
    testsupport::RunOn(io_, std::move(fn));
  }

  void Open(int id, int results, int code = 0) {
    const std::string body = R"({"method":"Test.results","params":[")" + std::to_string(results) +
                             R"(",")" + std::to_string(code) + R"("]})";
    asio::post(io_, [this, id, body] { streams_->Receive(std::to_string(id), body); });
  }

  void CancelStream(int id) {
    asio::post(io_, [this, id] { streams_->Receive(std::to_string(id), R"({"cancel":true})"); });
  }

  // Every backend call started so far gets to its end; waits for their threads.
  void ExpectEveryCallEnded() {
    std::vector<std::shared_ptr<fakeCall>> calls;
    {
      std::lock_guard<std::mutex> lock(callsMu_);
      calls.swap(calls_);
    }
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(calls[i]->Join()) << "call " << i;
  }

  // What was written, by stream id, in order.
  std::map<int, std::vector<std::string>> Written() {
    std::map<int, std::vector<std::string>> byID;
    OnExecutor([&] {
      for (const std::string& envelope : outlet_->sent) {
        const size_t at = envelope.find(R"("id":)") + 5;
        byID[std::stoi(envelope.substr(at))].push_back(envelope);
      }
    });
    return byID;
  }

  size_t Ends() {
    size_t ends = 0;
    for (const auto& [id, envelopes] : Written()) {
      for (const std::string& envelope : envelopes) {
        if (envelope.find(R"("result")") == std::string::npos) ++ends;
      }
    }
    return ends;
  }

  // Each stream's results come in order, then its one end (none when `ended` is false for it),
  // and nothing after the end.
  void ExpectWellFormed(const std::map<int, std::vector<std::string>>& written,
                        const std::string& end, bool everyOneEnds = true) {
    for (const auto& [id, envelopes] : written) {
      SCOPED_TRACE("stream " + std::to_string(id));
      size_t i = 0;
      for (; i < envelopes.size(); ++i) {
        const std::string result = R"("body":{"result":")" + std::to_string(i + 1) + R"("}})";
        if (envelopes[i].find(R"("result")") == std::string::npos) break;
        EXPECT_NE(envelopes[i].find(result), std::string::npos) << envelopes[i];
      }
      if (i == envelopes.size()) {
        EXPECT_FALSE(everyOneEnds) << "no end";
        continue;
      }
      EXPECT_NE(envelopes[i].find(end), std::string::npos) << envelopes[i];
      EXPECT_EQ(i + 1, envelopes.size()) << "something after the end";
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  stream::Shared shared_;
  std::mutex callsMu_;
  std::vector<std::shared_ptr<fakeCall>> calls_;
  std::shared_ptr<fakeOutlet> outlet_;
  std::shared_ptr<stream::ClientStreams> streams_;
};

constexpr int kStreams = 16;
constexpr int kResults = 40;

TEST_F(StreamRaces, ACancelRacingResultsEndsDoneOnce) {
  for (int id = 0; id < kStreams; ++id) {
    Open(id, kResults);
    // Every other one at once, the rest after its results have begun.
    if (id % 2 == 0) CancelStream(id);
  }
  for (int id = 1; id < kStreams; id += 2) CancelStream(id);
  ASSERT_TRUE(testsupport::Eventually([&] { return Ends() == kStreams; }, milliseconds(10000)));
  ExpectEveryCallEnded();
  ExpectWellFormed(Written(), R"("body":{"done":true})");
}

TEST_F(StreamRaces, TheBackendsEndRacingACancelIsOneEnd) {
  for (int id = 0; id < kStreams; ++id) {
    Open(id, id % 4, id % 3 == 0 ? 13 : 0);
    CancelStream(id);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return Ends() == kStreams; }, milliseconds(10000)));
  ExpectEveryCallEnded();
  // A cancel that came first ends done; a failure the backend got to first is its end.
  for (const auto& [id, envelopes] : Written()) {
    const std::string& last = envelopes.back();
    const bool done = last.find(R"("done":true)") != std::string::npos;
    EXPECT_TRUE(done || (id % 3 == 0 && last.find("Internal") != std::string::npos)) << last;
  }
  ExpectWellFormed(Written(), R"("protocol":"stream")");
}

TEST_F(StreamRaces, EndAllRacingResultsEndsEveryStreamWithTheFailedEnd) {
  for (int id = 0; id < kStreams; ++id) Open(id, kResults);
  asio::post(io_, [this] { streams_->EndAll(stream::kUnavailable, stream::kDraining); });
  // Opened after: refused the same way, with no backend call.
  Open(kStreams, kResults);
  ASSERT_TRUE(testsupport::Eventually([&] { return Ends() == kStreams + 1; }, milliseconds(10000)));
  ExpectEveryCallEnded();
  ExpectWellFormed(Written(), "rpc error: code = Unavailable desc = the gateway is draining");
  std::lock_guard<std::mutex> lock(callsMu_);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(StreamRaces, ADisconnectRacingResultsWritesNothingMoreAndEndsEveryCall) {
  for (int id = 0; id < kStreams; ++id) Open(id, kResults);
  size_t before = 0;
  OnExecutor([&] {
    streams_->Disconnected();
    before = outlet_->sent.size();
  });
  ExpectEveryCallEnded();
  // What was handed to the outlet before is still written, one result at most per stream;
  // nothing is handed over after, no end either.
  size_t after = 0;
  OnExecutor([&] {});
  OnExecutor([&] { after = outlet_->sent.size(); });
  EXPECT_LE(after - before, static_cast<size_t>(kStreams));
  ExpectWellFormed(Written(), R"("protocol":"stream")", false);
}

TEST_F(StreamRaces, ClientGoneWhileResultsAreUnderWayStillEndsEveryCall) {
  for (int id = 0; id < kStreams; ++id) Open(id, kResults);
  OnExecutor([this] {
    streams_->Disconnected();
    streams_.reset();
  });
  ExpectEveryCallEnded();
}

}  // namespace
