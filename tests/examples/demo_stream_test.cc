// The demo backend's streams read straight from it over gRPC: what each stream method writes, its
// refusals, and that a cancellation stops a stream at once, also in the middle of a long wait.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_grpc.grpc.pb.h"
#include "tests/support/demo_backend_process.h"

namespace {

using testsupport::Stream;
using Millis = std::chrono::milliseconds;

// Calls the demo backend through a generated gRPC stub, with no gateway between. Input builds a
// request, and ReadAll drains its stream into a Read, which pairs the results in order of arrival
// with the final status. The cancellation test drives the reader itself, since it has to act
// between two reads, and then looks for the backend's own output line.
struct Read {
  std::vector<std::string> results;
  grpc::Status status;
};

class DemoStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [backend, port] = testsupport::StartDemoBackend();
    ASSERT_TRUE(backend);
    backend_ = std::move(backend);
    // gRPC connects a channel on first use, so a backend that cannot be reached shows up as a
    // failed status in a test, not here.
    stub_ = KolvantaApiServer::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                           grpc::InsecureChannelCredentials()));
  }

  // Parameters travel as text in the order given, numbers included, which lets the refusal cases
  // send "x" or "1.5" where a number belongs.
  static ServerInput Input(const std::string& target, const std::string& method,
                           const std::vector<std::string>& params) {
    ServerInput in;
    in.set_target(target);
    in.set_method(method);
    for (const std::string& p : params) in.add_params(p);
    return in;
  }

  // The whole stream, within 10 s.
  Read ReadAll(const ServerInput& in) {
    grpc::ClientContext context;
    // With the deadline a stream that never ends makes Read return false and Finish report
    // DEADLINE_EXCEEDED, instead of hanging the test.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto reader = stub_->execStream(&context, in);
    Read read;
    ServerOutput out;
    while (reader->Read(&out)) read.results.push_back(out.result());
    // Finish comes after Read has returned false: the status follows the last message, and a
    // synchronous reader must be drained first.
    read.status = reader->Finish();
    return read;
  }

  std::unique_ptr<testsupport::Process> backend_;
  std::unique_ptr<KolvantaApiServer::Stub> stub_;
};

TEST_F(DemoStream, TicksCountFromOneAtTheirInterval) {
  const auto start = std::chrono::steady_clock::now();
  Read read = ReadAll(Input("Clock", "ticks", {"5", "40"}));
  // Five ticks at 40 ms take at least 200 ms only if a wait precedes the first one too; were it
  // sent at once, four waits would end near 160 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(5 * 40));
  EXPECT_TRUE(read.status.ok()) << read.status.error_message();
  EXPECT_EQ(read.results, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(DemoStream, RepeatSendsItsTextTheTimesAsked) {
  struct Case {
    std::vector<std::string> params;
    std::vector<std::string> results;
  };
  // An empty text still counts as a result, so {"", "2"} gives two empty strings, while a count of
  // 0 ends the stream with OK and no results.
  const std::vector<Case> cases = {
      {{"hi there", "3"}, {"hi there", "hi there", "hi there"}},
      {{"", "2"}, {"", ""}},
      {{"never", "0"}, {}},
  };
  for (const Case& c : cases) {
    Read read = ReadAll(Input("Echo", "repeat", c.params));
    EXPECT_TRUE(read.status.ok()) << c.params[0] << ": " << read.status.error_message();
    EXPECT_EQ(read.results, c.results) << c.params[0];
  }
  // A longer run checks that no result is lost or added when many are written without a pause.
  Read many = ReadAll(Input("Echo", "repeat", {"x", "2000"}));
  EXPECT_TRUE(many.status.ok());
  EXPECT_EQ(many.results.size(), 2000u);
}

TEST_F(DemoStream, RefusalsEndTheStreamBeforeAnyResult) {
  struct Case {
    ServerInput in;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string ticks = "params must be a count and a number of milliseconds";
  const std::string repeat = "params must be a text and a count";
  // The limits are probed one step outside: -1 and 1000001 for the count, 60001 for the
  // milliseconds. The last two cases name an unknown target and a method that exists only as a
  // plain call; each refusal lists the stream names that would work.
  const std::vector<Case> cases = {
      {Input("Clock", "ticks", {}), grpc::INVALID_ARGUMENT, ticks},
      {Input("Clock", "ticks", {"3"}), grpc::INVALID_ARGUMENT, ticks},
      {Input("Clock", "ticks", {"x", "10"}), grpc::INVALID_ARGUMENT, ticks},
      {Input("Clock", "ticks", {"-1", "10"}), grpc::INVALID_ARGUMENT, ticks},
      {Input("Clock", "ticks", {"1000001", "10"}), grpc::INVALID_ARGUMENT, ticks},
      {Input("Clock", "ticks", {"3", "60001"}), grpc::INVALID_ARGUMENT, ticks},
      {Input("Clock", "ticks", {"3", "1.5"}), grpc::INVALID_ARGUMENT, ticks},
      {Input("Echo", "repeat", {"a"}), grpc::INVALID_ARGUMENT, repeat},
      {Input("Echo", "repeat", {"a", "b"}), grpc::INVALID_ARGUMENT, repeat},
      {Input("Echo", "repeat", {"a", "2", "3"}), grpc::INVALID_ARGUMENT, repeat},
      {Input("Nope", "ticks", {}), grpc::UNIMPLEMENTED,
       "unknown target \"Nope\"; known stream targets: Clock, Echo"},
      {Input("Clock", "now", {}), grpc::UNIMPLEMENTED,
       "unknown stream method \"now\" of target \"Clock\"; known stream methods: ticks"},
  };
  for (const Case& c : cases) {
    Read read = ReadAll(c.in);
    const std::string name =
        c.in.target() + "." + c.in.method() + "/" + std::to_string(c.in.params_size());
    EXPECT_EQ(read.status.error_code(), c.code) << name;
    EXPECT_EQ(read.status.error_message(), c.message) << name;
    EXPECT_TRUE(read.results.empty()) << name;
  }
}

TEST_F(DemoStream, AStreamMethodIsNoCallAndACallNoStreamMethod) {
  grpc::ClientContext context;
  ServerOutput out;
  // exec is the single-reply call. It refuses ticks and lists only now and sleep, so the two kinds
  // of method are looked up separately.
  grpc::Status status = stub_->exec(&context, Input("Clock", "ticks", {"1", "0"}), &out);
  EXPECT_EQ(status.error_code(), grpc::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(),
            "unknown method \"ticks\" of target \"Clock\"; known methods: now, sleep");
}

// A cancelled stream stops where it is and says so: in the middle of its results, and during a
// wait far longer than the test's own for the line, which only a cancellation cuts short.
TEST_F(DemoStream, ACancellationStopsTheStreamAtOnce) {
  // readFirst is how many results to take before cancelling; line is the pattern the backend's
  // output must then match.
  struct Case {
    std::string name;
    std::vector<std::string> params;
    int readFirst;
    std::string line;
  };
  // The first stream would run for about 10 s (1000 ticks of 10 ms), and how many ticks it has
  // written when the cancellation arrives varies, hence the [0-9]+. The second is still in its
  // first 60 s wait, so its count is exactly 0.
  const std::vector<Case> cases = {
      {"mid-stream", {"1000", "10"}, 3, "Clock.ticks cancelled after [0-9]+ of 1000 results"},
      {"during a wait", {"2", "60000"}, 0, "Clock.ticks cancelled after 0 of 2 results"},
  };
  for (const Case& c : cases) {
    grpc::ClientContext context;
    auto reader = stub_->execStream(&context, Input("Clock", "ticks", c.params));
    // The backend sends the stream's headers at once: once they are here, it has the call.
    reader->WaitForInitialMetadata();
    ServerOutput out;
    for (int i = 0; i < c.readFirst; ++i) {
      ASSERT_TRUE(reader->Read(&out)) << c.name;
      EXPECT_EQ(out.result(), std::to_string(i + 1)) << c.name;
    }
    // TryCancel does not wait for the server to notice, so the backend's line is what proves that
    // the cancellation reached it.
    context.TryCancel();
    EXPECT_TRUE(backend_->WaitForLine(Stream::Stdout, c.line, Millis(10000)))
        << c.name << ": " << backend_->Output(Stream::Stdout);
    // Results already under way may still be delivered after the cancellation; they are discarded
    // so that Finish can return the status.
    while (reader->Read(&out)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::CANCELLED) << c.name;
  }
}

}  // namespace
