// The admin listener of the real binary: its routes, a scrape after real traffic checked by the
// real promtool, and a real Prometheus server scraping it.
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/raw_tcp.h"
#include "tests/support/scrape.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Ask;
using testsupport::Envelope;
using testsupport::FreePort;
using testsupport::HttpOnce;
using testsupport::HttpResponse;
using testsupport::Process;
using testsupport::Sample;
using testsupport::Stream;
using testsupport::WsClient;
using Millis = std::chrono::milliseconds;

// Runs a program to its end; its exit status, -1 when it could not start or did not end.
int RunShell(const std::string& command, std::string* output) {
  // The command goes through a shell so that callers can use redirection, as CheckedScrape does to
  // feed a file to promtool's standard input.
  testsupport::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", command};
  options.env = testsupport::Environment({});
  auto [process, err] = Process::Start(options);
  if (err) return -1;
  // Wait gives no value when the program has not ended within 30 s; value_or below turns that into
  // the same -1 as a failed start.
  std::optional<int> status = process->Wait(Millis(30000));
  // Standard output comes first and standard error after it, whatever order they were written in.
  // A null `output` means the caller wants the exit status alone.
  if (output) *output = process->Output(Stream::Stdout) + process->Output(Stream::Stderr);
  return status.value_or(-1);
}

// "/readyz" of the admin listener on `adminPort` asked until it answers `status`, for at most
// 30 s: readiness follows each backend on a watcher of its own, which may see a connection break
// or come back a moment after the calls do. A ready answer comes at once, one that is not after up
// to a second of waiting for a backend.
HttpResponse ReadyzUntil(uint16_t adminPort, int status) {
  // The steady clock keeps the limit unaffected by a change of the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  HttpResponse response = HttpOnce(adminPort, "GET", "/readyz");
  while (response.status != status && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(Millis(50));
    response = HttpOnce(adminPort, "GET", "/readyz");
  }
  // After a timeout this is the last response with the wrong status, not an error, so callers have
  // to compare the status themselves.
  return response;
}

// Gives each test a backend, a gateway process, two ports and a directory of its own, so the
// counters start from nothing and a test may stop its backend without disturbing another.
class AdminGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = testsupport::TestBackend::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use backend_
    // and gateway_ without checking them for null.
    ASSERT_NE(backend_, nullptr);
    // The ports are picked before the gateway starts because its configuration has to name them.
    // Two draws may give the same port, hence the loop that draws the admin port again.
    port_ = FreePort();
    adminPort_ = FreePort();
    while (adminPort_ == port_) adminPort_ = FreePort();
    // The section starts with a comma because it is spliced in after other JSON members; for port
    // 9100 it reads ,"admin":{"Port":9100}.
    gateway_ = StartGateway(R"(,"admin":{"Port":)" + std::to_string(adminPort_) + "}");
    ASSERT_TRUE(gateway_);
    // The tests send requests to the admin port straight away, so SetUp holds them back until the
    // gateway has announced it.
    ASSERT_TRUE(gateway_->WaitForLine(Stream::Stderr, "Admin address: 127.0.0.1:", Millis(10000)));
  }

  // Takes port_ and the running backend on every call, so a second gateway started while the first
  // runs is given the same main port.
  std::unique_ptr<Process> StartGateway(const std::string& extraSections) {
    return testsupport::LaunchGateway(
        dir_.path(), testsupport::GatewayConfig(
                         port_, testsupport::LoopbackBackend(backend_->Port()), extraSections));
  }

  std::unique_ptr<WsClient> Dial() { return testsupport::DialGateway(port_); }

  // A scrape of the admin port that promtool accepts without a single complaint.
  std::string CheckedScrape() {
    // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value;
    // after a failure the body still goes back to the test.
    HttpResponse response = HttpOnce(adminPort_, "GET", "/metrics");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::string path = dir_.Path("scrape.txt");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool opens it. A later scrape in the same test overwrites the file.
    std::ofstream(path) << response.body;
    std::string output;
    EXPECT_EQ(RunShell("promtool check metrics < '" + path + "'", &output), 0) << output;
    // Exit status 0 is not enough: a word on either output stream fails the check too.
    EXPECT_EQ(output, "");
    return response.body;
  }

  // Members are destroyed in reverse order, so gateway_ goes first, while the backend it calls and
  // the directory it was launched with still exist.
  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  uint16_t adminPort_ = 0;
  std::unique_ptr<Process> gateway_;
};

TEST_F(AdminGateway, Routes) {
  struct Case {
    bool admin;
    std::string method;
    std::string target;
    int status;
    std::string body;  // empty: not checked
  };
  // The rows also pin how paths match: a query string leaves the route as it is, a trailing slash
  // does not, and the main port answers 404 for the three admin paths.
  const std::vector<Case> cases = {
      {true, "GET", "/healthz", 200, "ok\n"},
      {true, "GET", "/readyz", 200, "ready\n"},
      {true, "GET", "/readyz?verbose=1", 200, "ready\n"},
      {true, "HEAD", "/healthz", 200, ""},
      {true, "POST", "/metrics", 405, ""},
      {true, "GET", "/", 404, "404 page not found\n"},
      {true, "GET", "/ws", 404, "404 page not found\n"},
      {true, "GET", "/metrics/", 404, "404 page not found\n"},
      {false, "GET", "/metrics", 404, "404 page not found\n"},
      {false, "GET", "/healthz", 404, "404 page not found\n"},
      {false, "GET", "/readyz", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    HttpResponse response = HttpOnce(c.admin ? adminPort_ : port_, c.method, c.target);
    std::string where = (c.admin ? "admin " : "main ") + c.method + " " + c.target;
    EXPECT_EQ(response.status, c.status) << where;
    // The HEAD and POST rows have no body to compare, so they check the status alone.
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << where;
    }
  }
  EXPECT_EQ(HttpOnce(adminPort_, "POST", "/metrics").Header("Allow"), "GET, HEAD");
  // The main port still serves its WebSocket beside the admin listener.
  auto client = Dial();
  ASSERT_TRUE(client);
  EXPECT_EQ(Ask(*client, Envelope(1, "Test.echo", R"(["x"])")),
            R"({"protocol":"jsonrpc","id":1,"body":{"result":"x"}})");
}

TEST_F(AdminGateway, ScrapeAfterTrafficAndAnOutage) {
  auto client = Dial();
  ASSERT_TRUE(client);
  for (int i = 0; i < 5; ++i) Ask(*client, Envelope(i, "Test.echo", R"(["a"])"));
  Ask(*client, Envelope(10, "Test.empty"));
  // The first argument is the gRPC status number the backend is to answer with: 7 is
  // PermissionDenied, and 5 in the next call is NotFound.
  EXPECT_NE(Ask(*client, Envelope(11, "Test.status", R"(["7","no"])")).find("PermissionDenied"),
            std::string::npos);
  EXPECT_NE(Ask(*client, Envelope(12, "Test.status", R"(["5","gone"])")).find("NotFound"),
            std::string::npos);
  // Refused before any backend call: counted nowhere in the backend's families.
  EXPECT_NE(Ask(*client, Envelope(13, "Test.echo", "[1]")).find("-32700"), std::string::npos);
  EXPECT_NE(Ask(*client, Envelope(14, "nodot")).find("-32700"), std::string::npos);
  EXPECT_NE(Ask(*client, Envelope(15, "Test.sleep", R"(["30"])")).find("slept"), std::string::npos);

  std::string scrape = CheckedScrape();
  struct Expected {
    std::string series;
    double value;
  };
  // Five echoes, the empty call and the 30 ms sleep succeed, 5 + 1 + 1 = 7. The two Test.status
  // calls fail, so 9 calls are timed. They run one after another, which is why a single pool
  // client serves them all.
  const std::vector<Expected> afterTraffic = {
      {R"(kolvanta_backend_calls_total{code="OK"})", 7},
      {R"(kolvanta_backend_calls_total{code="PermissionDenied"})", 1},
      {R"(kolvanta_backend_calls_total{code="NotFound"})", 1},
      {R"(kolvanta_backend_calls_total{code="Unavailable"})", 0},
      {R"(kolvanta_backend_calls_total{code="other"})", 0},
      {"kolvanta_backend_calls_in_flight", 0},
      {"kolvanta_backend_call_duration_seconds_count", 9},
      {R"(kolvanta_backend_call_duration_seconds_bucket{le="+Inf"})", 9},
      {"kolvanta_pool_clients_created_total", 1},
      {"kolvanta_log_entries_dropped_total", 0},
  };
  for (const Expected& e : afterTraffic) EXPECT_EQ(Sample(scrape, e.series), e.value) << e.series;
  // The 30 ms call lies above the 25 ms bound, whatever the others took.
  EXPECT_LE(Sample(scrape, R"(kolvanta_backend_call_duration_seconds_bucket{le="0.025"})"), 8);
  // This is a lower bound only: the sleep alone gives 0.030 s and the other eight calls add to it.
  EXPECT_GE(Sample(scrape, "kolvanta_backend_call_duration_seconds_sum"), 0.030);
  EXPECT_GT(Sample(scrape, "process_resident_memory_bytes"), 1 << 20);
  // Descriptors 0 to 2 are the standard streams, and a gateway with open sockets must hold more
  // than those.
  EXPECT_GT(Sample(scrape, "process_open_fds"), 3);
  // The metric is in Unix seconds; a time since boot or since start-up would be far below this
  // bound.
  EXPECT_GT(Sample(scrape, "process_start_time_seconds"), 1.6e9);

  // From here the counters go on from the first scrape, since the same gateway keeps running. The
  // three calls below fail for want of a backend.
  backend_->Stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(Ask(*client, Envelope(20 + i, "Test.echo", R"(["a"])")).find("code = Unavailable"),
              std::string::npos);
  }
  HttpResponse notReady = ReadyzUntil(adminPort_, 503);
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "backend unavailable\n");
  // Health speaks for the process and readiness for its backends, so this stays 200 during the
  // outage.
  EXPECT_EQ(HttpOnce(adminPort_, "GET", "/healthz").status, 200);

  scrape = CheckedScrape();
  EXPECT_EQ(Sample(scrape, R"(kolvanta_backend_calls_total{code="Unavailable"})"), 3);
  EXPECT_EQ(Sample(scrape, R"(kolvanta_backend_calls_total{code="OK"})"), 7);
  // Calls that fail as Unavailable are timed as well: 9 + 3 = 12, while OK stays at 7.
  EXPECT_EQ(Sample(scrape, "kolvanta_backend_call_duration_seconds_count"), 12);
  EXPECT_EQ(Sample(scrape, "kolvanta_backend_calls_in_flight"), 0);

  // Ready again once the backend is back, without a call to reconnect it.
  ASSERT_TRUE(backend_->Restart());
  EXPECT_EQ(ReadyzUntil(adminPort_, 200).status, 200);
}

// With gRpc.Addresses, readiness follows every backend: ready while any of them is up, the first
// one included, and not ready once none is.
TEST(AdminReadiness, FollowsEveryBackend) {
  testenv::TempDir dir;
  auto first = testsupport::TestBackend::Start();
  auto second = testsupport::TestBackend::Start();
  ASSERT_TRUE(first && second);
  // The first backend is down before the gateway starts, so start-up has to succeed with it
  // unreachable. Its port is still needed below, and the last step brings it back there.
  first->Stop();
  const uint16_t port = FreePort();
  uint16_t adminPort = FreePort();
  while (adminPort == port) adminPort = FreePort();
  // Addresses is spliced in behind the members of the first backend, so this gateway is configured
  // with both.
  auto gateway = testsupport::LaunchGateway(
      dir.path(),
      testsupport::GatewayConfig(port,
                                 testsupport::LoopbackBackend(first->Port()) +
                                     R"(,"Addresses":[")" + second->Address() + R"("])",
                                 R"(,"admin":{"Port":)" + std::to_string(adminPort) + "}"));
  ASSERT_TRUE(gateway);
  ASSERT_TRUE(gateway->WaitForLine(Stream::Stderr, "Admin address: 127.0.0.1:", Millis(10000)));

  struct Step {
    const char* name;
    std::function<bool()> change;
    int status;
    std::string body;
  };
  // The steps build on one another and must keep their order: each starts from the backends as the
  // step before left them, and the first from the Stop above.
  const std::vector<Step> steps = {
      {"the first down, the second up", [] { return true; }, 200, "ready\n"},
      {"both down",
       [&] {
         second->Stop();
         return true;
       },
       503, "backend unavailable\n"},
      {"the first up, the second down", [&] { return first->Restart(); }, 200, "ready\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.change());
    HttpResponse response = ReadyzUntil(adminPort, step.status);
    // ReadyzUntil may have given up, so the status is checked again here.
    EXPECT_EQ(response.status, step.status);
    EXPECT_EQ(response.body, step.body);
  }
}

// Two overlapping calls: both in flight at once, and a second pool client made for the second,
// each counted as its log line is written.
TEST_F(AdminGateway, CallsInFlightWhileTheyRun) {
  auto first = Dial();
  auto second = Dial();
  ASSERT_TRUE(first && second);
  // Send returns an error, so false means the message went out. Each call has a connection of its
  // own and lasts 1.5 s.
  ASSERT_FALSE(first->Send(Envelope(1, "Test.sleep", R"(["1500"])")));
  ASSERT_FALSE(second->Send(Envelope(2, "Test.sleep", R"(["1500"])")));
  double inFlight = 0;
  // The pauses add up to 50 × 20 ms = 1 s, which leaves about half a second of overlap for the
  // scrapes themselves. The loop uses a plain scrape, without a promtool run that would eat into
  // that time.
  for (int i = 0; i < 50 && inFlight != 2; ++i) {
    std::this_thread::sleep_for(Millis(20));
    inFlight =
        Sample(HttpOnce(adminPort_, "GET", "/metrics").body, "kolvanta_backend_calls_in_flight");
  }
  EXPECT_EQ(inFlight, 2);
  // Both answers must be in before the last scrape, or the gauge might not be back at 0.
  ASSERT_TRUE(first->Read(Millis(10000)).Message);
  ASSERT_TRUE(second->Read(Millis(10000)).Message);
  std::string scrape = CheckedScrape();
  EXPECT_EQ(Sample(scrape, "kolvanta_backend_calls_in_flight"), 0);
  // Buckets are cumulative, and calls of 1.5 s lie above the 1 s bound, so it holds none of the
  // two.
  EXPECT_EQ(Sample(scrape, R"(kolvanta_backend_call_duration_seconds_bucket{le="1"})"), 0);
  EXPECT_EQ(Sample(scrape, "kolvanta_backend_call_duration_seconds_count"), 2);
  size_t created = 0;
  for (const std::string& line : gateway_->Lines(Stream::Stderr)) {
    created += line.find("Client of GRPC is created") != std::string::npos;
  }
  EXPECT_EQ(created, 2u);
  EXPECT_EQ(Sample(scrape, "kolvanta_pool_clients_created_total"), static_cast<double>(created));
}

// A Prometheus server of its own, on loopback, with its storage in the test's directory.
TEST_F(AdminGateway, PrometheusScrapesIt) {
  // The calls are finished before Prometheus starts, so even its first scrape reads 4 and no
  // smaller value can be picked up below.
  auto client = Dial();
  ASSERT_TRUE(client);
  for (int i = 0; i < 4; ++i) Ask(*client, Envelope(i, "Test.echo", R"(["p"])"));

  uint16_t webPort = FreePort();
  std::ofstream(dir_.Path("prometheus.yml"))
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: kolvanta\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << adminPort_ << "']\n";
  testsupport::ProcessOptions options;
  options.program = "/usr/bin/prometheus";
  options.args = {"--config.file=" + dir_.Path("prometheus.yml"),
                  "--storage.tsdb.path=" + dir_.Path("tsdb"),
                  "--web.listen-address=127.0.0.1:" + std::to_string(webPort), "--log.level=warn"};
  options.env = testsupport::Environment({});
  options.workingDir = dir_.path();
  // The process object is local to the test, so it is destroyed before dir_, which holds its
  // configuration and storage.
  auto [prometheus, err] = Process::Start(options);
  ASSERT_FALSE(err) << err.Text();

  // Braces, quotes, the equals signs and the comma of the selector are percent-encoded to fit in a
  // request line; decoded, it asks for job="kolvanta" and code="OK".
  const std::string query =
      "/api/v1/"
      "query?query=kolvanta_backend_calls_total%7Bjob%3D%22kolvanta%22%2Ccode%3D%22OK%22%7D";
  std::string body;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Matches a sample such as "value":[1700000000.5,"4"] and captures the 4. A reply without a
  // sample yet has no such member, so the loop asks again.
  std::regex value(R"re("value":\[[0-9.]+,"([0-9.]+)"\])re");
  std::smatch match;
  while (std::chrono::steady_clock::now() < deadline) {
    testsupport::RawTcp tcp;
    // Connect returns an error, so the block runs on success; while the server is still starting,
    // the connection fails and the loop tries again.
    if (!tcp.Connect("127.0.0.1", webPort, Millis(1000))) {
      (void)tcp.Send("GET " + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      // The request asks for Connection: close, which is what ends this read. The regex is run
      // over the raw response, headers included.
      body = tcp.ReadUntilClose(Millis(5000));
      if (std::regex_search(body, match, value)) break;
    }
    std::this_thread::sleep_for(Millis(250));
  }
  // `match` points into `body`, so `body` must stay unchanged until the capture has been read
  // below.
  ASSERT_TRUE(std::regex_search(body, match, value)) << body << "\n"
                                                     << prometheus->Output(Stream::Stderr);
  EXPECT_EQ(match[1].str(), "4");
  EXPECT_NE(body.find(R"("instance":"127.0.0.1:)" + std::to_string(adminPort_) + "\""),
            std::string::npos);
}

// Bad admin addresses end start-up as the main listener's do.
TEST_F(AdminGateway, AListenFailureEndsStartUp) {
  // The first gateway holds both ports, yet the line expected below names the admin port, so the
  // admin listener's failure has to be the one that ends start-up.
  auto second = StartGateway(R"(,"admin":{"Port":)" + std::to_string(adminPort_) + "}");
  ASSERT_TRUE(second);
  // A process still running after 10 s gives an empty optional, which differs from 1 and fails the
  // test.
  EXPECT_EQ(second->Wait(Millis(10000)), std::optional<int>(1));
  EXPECT_TRUE(second->WaitForLine(
      Stream::Stderr,
      "listen tcp 127.0.0.1:" + std::to_string(adminPort_) + ": bind: address already in use",
      Millis(1000)));
}

}  // namespace
