// kolvanta-call, the command-line client, against the real gateway and the demo backend: its
// arguments, a call's exit statuses, and --stream printing a stream's envelopes as they come,
// Ctrl-C cancelling it.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/demo_backend_process.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"

namespace {

using testsupport::Process;
using testsupport::Stream;
using Millis = std::chrono::milliseconds;

// Runs the client as a child process and judges it by its exit status and its two output streams.
// Launch starts it, and RunCall also waits and gathers the outcome in an Ended. The fixture gives
// each test a backend, while a gateway exists only once a test calls Gateway, with this section
// where streams are wanted. Status 0 means a result or a finished stream, 1 an error envelope, and
// 2 unusable arguments or a connection that failed or ended early.
constexpr const char* kStreamSection = R"(,"stream":{"Enabled":true})";

// A status of -1 stands for a client that did not start or did not end in time; no test expects
// it, so such a run fails the comparison as well.
struct Ended {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

// Returns null when the program cannot be started. The check is an EXPECT because gtest's ASSERT
// macros only work in functions returning void, so callers have to test the pointer.
std::unique_ptr<Process> Launch(const std::vector<std::string>& args) {
  testsupport::ProcessOptions options;
  options.program = KOLVANTA_CALL;
  options.args = args;
  options.env = testsupport::Environment({});
  auto [process, err] = Process::Start(options);
  EXPECT_FALSE(err) << err.Text();
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied, so
  // the move has to be spelled out.
  return std::move(process);
}

// Runs kolvanta-call to its end, which must come within 10 s.
Ended RunCall(const std::vector<std::string>& args) {
  std::unique_ptr<Process> call = Launch(args);
  Ended run;
  if (!call) return run;
  std::optional<int> status = call->Wait(Millis(10000));
  EXPECT_TRUE(status) << "kolvanta-call did not end";
  run.status = status.value_or(-1);
  run.out = call->Lines(Stream::Stdout);
  run.err = call->Output(Stream::Stderr);
  return run;
}

// Puts a newline after each line, so one comparison checks the number, order and text of the
// lines; no lines give an empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

class KolvantaCall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [backend, backendPort] = testsupport::StartDemoBackend();
    ASSERT_TRUE(backend);
    backend_ = std::move(backend);
    backendPort_ = backendPort;
  }

  // A gateway in front of the demo backend, with `sections` in its config.json; its URL.
  std::string Gateway(const std::string& sections) {
    const uint16_t port = testsupport::FreePort();
    // Assigning to gateway_ keeps the process alive after this method returns, for as long as the
    // test uses the URL.
    gateway_ = testsupport::StartGateway(
        dir_.path(),
        testsupport::GatewayConfig(port, testsupport::LoopbackBackend(backendPort_), sections));
    EXPECT_TRUE(gateway_);
    // Its address line comes just before it listens: once a client gets in, so will the call.
    EXPECT_TRUE(testsupport::DialGateway(port));
    return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  }

  testenv::TempDir dir_;
  std::unique_ptr<Process> backend_;
  uint16_t backendPort_ = 0;
  std::unique_ptr<Process> gateway_;
};

TEST_F(KolvantaCall, ArgumentsItCannotUseAreAnsweredWithTheUsage) {
  // In turn: nothing at all, a URL without a method, --stream alone and with only a URL, a scheme
  // other than ws, --stream twice, and --stream after the method. All are refused as arguments, so
  // nothing needs to listen on port 1.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"ws://127.0.0.1:1/ws"},
      {"--stream"},
      {"--stream", "ws://127.0.0.1:1/ws"},
      {"http://127.0.0.1:1/ws", "Echo.say"},
      {"--stream", "--stream", "ws://127.0.0.1:1/ws", "Echo.say"},
      {"Echo.say", "--stream", "ws://127.0.0.1:1/ws"},
  };
  for (const auto& args : cases) {
    Ended run = RunCall(args);
    std::string name;
    for (const std::string& a : args) name += a + " ";
    EXPECT_EQ(run.status, 2) << name;
    EXPECT_NE(run.err.find("usage: "), std::string::npos) << name << run.err;
    EXPECT_TRUE(run.out.empty()) << name;
  }
}

TEST_F(KolvantaCall, NoGatewayThereIsExitStatusTwo) {
  const uint16_t nobody = testsupport::FreePort();
  for (const std::string mode : {"", "--stream"}) {
    std::vector<std::string> args = {"ws://127.0.0.1:" + std::to_string(nobody) + "/ws", "Echo.say",
                                     "x"};
    // The flag goes in front of the URL, since the client refuses it in a later place.
    if (!mode.empty()) args.insert(args.begin(), mode);
    Ended run = RunCall(args);
    EXPECT_EQ(run.status, 2) << mode << run.err;
    EXPECT_TRUE(run.out.empty()) << mode;
  }
}

TEST_F(KolvantaCall, ACallPrintsItsReplyAndSaysByItsStatusWhichKind) {
  const std::string url = Gateway("");
  Ended ok = RunCall({url, "Echo.say", "hello", "world"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(Joined(ok.out),
            "{\"protocol\":\"jsonrpc\",\"id\":1,\"body\":{\"result\":\"hello world\"}}\n");
  // "x" is not a number, so the call fails. Its error envelope still goes to stdout as the one
  // line of output, and only the status tells it from a result.
  Ended failed = RunCall({url, "Math.add", "2", "x"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  ASSERT_EQ(failed.out.size(), 1u);
  EXPECT_NE(failed.out[0].find(R"("error":{"code":-32000,)"), std::string::npos) << failed.out[0];
}

TEST_F(KolvantaCall, AStreamWhereTheGatewayHasNoneEndsWithTheConnection) {
  const std::string url = Gateway("");
  // With no stream section the client gets no envelope to print, not even an error, so the reason
  // appears on stderr and the status is 2, not 1.
  Ended run = RunCall({"--stream", url, "Clock.ticks", "3", "10"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out.empty()) << Joined(run.out);
  EXPECT_NE(run.err.find("the connection ended before the stream did"), std::string::npos)
      << run.err;
}

TEST_F(KolvantaCall, AStreamPrintsEachEnvelopeThenItsEnd) {
  const std::string url = Gateway(kStreamSection);
  Ended done = RunCall({"--stream", url, "Clock.ticks", "3", "10"});
  EXPECT_EQ(done.status, 0) << done.err;
  // Three ticks make four lines: each result carries the request's id, and a done envelope closes
  // the stream.
  EXPECT_EQ(Joined(done.out),
            "{\"protocol\":\"stream\",\"id\":1,\"body\":{\"result\":\"1\"}}\n"
            "{\"protocol\":\"stream\",\"id\":1,\"body\":{\"result\":\"2\"}}\n"
            "{\"protocol\":\"stream\",\"id\":1,\"body\":{\"result\":\"3\"}}\n"
            "{\"protocol\":\"stream\",\"id\":1,\"body\":{\"done\":true}}\n");
  Ended failed = RunCall({"--stream", url, "Clock.ticks", "three", "10"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  // The error envelope is itself the end of the stream: no done envelope follows it.
  ASSERT_EQ(failed.out.size(), 1u) << Joined(failed.out);
  EXPECT_NE(
      failed.out[0].find(
          R"("error":{"code":-32000,"message":"rpc error: code = InvalidArgument desc = params must be a count and a number of milliseconds")"),
      std::string::npos)
      << failed.out[0];
}

TEST_F(KolvantaCall, CtrlCCancelsTheStreamAtTheBackendAndWaitsForItsEnd) {
  const std::string url = Gateway(kStreamSection);
  // Left alone, this stream lasts about 20 s (1000 ticks of 20 ms), longer than the 10 s allowed
  // below, so an exit in time has to come from the signal.
  std::unique_ptr<Process> call = Launch({"--stream", url, "Clock.ticks", "1000", "20"});
  ASSERT_TRUE(call);
  // Waiting for the second result makes sure the stream is running when the signal is sent.
  ASSERT_TRUE(call->WaitForLine(Stream::Stdout, R"("result":"2")", Millis(10000)))
      << call->Output(Stream::Stderr);
  kill(call->Pid(), SIGINT);
  // Wait returns an optional, and an empty one never equals 0, so a client that is still running
  // fails here too.
  EXPECT_EQ(call->Wait(Millis(10000)), 0) << call->Output(Stream::Stderr);
  std::vector<std::string> lines = call->Lines(Stream::Stdout);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"protocol":"stream","id":1,"body":{"done":true}})");
  // A full run would print 1001 lines, 1000 results and the done envelope, so fewer than 1000
  // shows that it was cut short.
  EXPECT_LT(lines.size(), 1000u);
  EXPECT_TRUE(backend_->WaitForLine(Stream::Stdout, "Clock.ticks cancelled after [0-9]+ of 1000",
                                    Millis(10000)));
}

}  // namespace
