/*
 * Checks the text that metrics are rendered to, first on registries built inside a test and then
 * on the gateway's own families. Those families are shared by the whole test process, so tests
 * that update or measure them compare with a value read beforehand instead of expecting zero. The
 * last test changes the process itself, by opening files and filling memory, and looks for the
 * change between two renderings.
 */
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/gateway.h"
#include "metrics/registry.h"

namespace {

TEST(Registry, RendersEveryFamilyWithHelpAndType) {
  metrics::Registry registry;
  registry.AddCounter("a_total", "Counts a.\nSecond line with \\.").Add(3);
  registry.AddGauge("b", "Level b.").Add(-2);
  // The series are fixed here and rendered in this order. The second set holds a quote, a
  // backslash and a newline, which all need escaping in a label value, whereas the help text above
  // is expected with only its backslash and newline escaped.
  metrics::CounterVec& vec = registry.AddCounterVec("c_total", "By label.", {"x", "y"},
                                                    {{"1", "plain"}, {"2", "q\"uo\\te\nd"}});
  // The index counts label sets from zero, so this adds to the second one, which renders as 1
  // while the first gets 5.
  vec.At(1).Add();
  ASSERT_NE(vec.Find({"1", "plain"}), nullptr);
  vec.Find({"1", "plain"})->Add(5);
  // Too few values, or a value outside the declared sets, finds nothing and creates nothing: the
  // output below still has two series.
  EXPECT_EQ(vec.Find({"1"}), nullptr);
  EXPECT_EQ(vec.Find({"3", "plain"}), nullptr);
  registry.AddFunction("d", "Read late.", "gauge", [] { return 1.5; });
  EXPECT_EQ(registry.Render(),
            "# HELP a_total Counts a.\\nSecond line with \\\\.\n"
            "# TYPE a_total counter\n"
            "a_total 3\n"
            "# HELP b Level b.\n"
            "# TYPE b gauge\n"
            "b -2\n"
            "# HELP c_total By label.\n"
            "# TYPE c_total counter\n"
            "c_total{x=\"1\",y=\"plain\"} 5\n"
            "c_total{x=\"2\",y=\"q\\\"uo\\\\te\\nd\"} 1\n"
            "# HELP d Read late.\n"
            "# TYPE d gauge\n"
            "d 1.5\n");
}

TEST(Registry, HistogramBucketsAreCumulativeAndBoundsInclusive) {
  metrics::Registry registry;
  metrics::Histogram& h = registry.AddHistogram("h_seconds", "Latency.", {0.5, 1, 2.5});
  // 0.5 and 2.5 sit exactly on a bound and belong to its bucket. The counts add up as 2, then 3
  // with 0.75, then 4 with 2.5, while 3.0 and 100.0 appear only under +Inf, making 6.
  for (double v : {0.1, 0.5, 0.75, 2.5, 3.0, 100.0}) h.Observe(v);
  EXPECT_EQ(registry.Render(),
            "# HELP h_seconds Latency.\n"
            "# TYPE h_seconds histogram\n"
            "h_seconds_bucket{le=\"0.5\"} 2\n"
            "h_seconds_bucket{le=\"1\"} 3\n"
            "h_seconds_bucket{le=\"2.5\"} 4\n"
            "h_seconds_bucket{le=\"+Inf\"} 6\n"
            "h_seconds_sum 106.85\n"
            "h_seconds_count 6\n");
}

// Every thread's adds are kept, whichever cells the threads land on.
TEST(Registry, ConcurrentUpdatesAllCount) {
  metrics::Registry registry;
  metrics::Counter& counter = registry.AddCounter("n_total", "n");
  metrics::Gauge& gauge = registry.AddGauge("g", "g");
  metrics::Histogram& histogram = registry.AddHistogram("h", "h", {1});
  constexpr int kThreads = 12;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The metrics are captured by reference and outlive the threads, which are joined before
    // anything is read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.Add();
        // Six threads add 1 and six subtract 1 equally often, so a lost update would most likely
        // leave the gauge off zero.
        gauge.Add(t % 2 ? 1 : -1);
        histogram.Observe(t % 2 ? 0.5 : 2);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(gauge.Value(), 0);
  metrics::Histogram::Snapshot s = histogram.Read();
  // The six odd threads observe 0.5, within the bound of 1, and the six even ones observe 2,
  // beyond it. That gives 120000 in the first bucket and 240000 in all.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{kThreads / 2 * kEach, kThreads * kEach}));
  // Each pair of threads adds 0.5 + 2 per round, so the sum is 120000 * 2.5 = 300000. These values
  // add without rounding, whatever the order of the threads.
  EXPECT_DOUBLE_EQ(s.sum, kThreads / 2 * kEach * 2.5);
}

TEST(FormatValue, ShortestForms) {
  EXPECT_EQ(metrics::FormatValue(0.0005), "0.0005");
  EXPECT_EQ(metrics::FormatValue(10), "10");
  EXPECT_EQ(metrics::FormatValue(1e21), "1e+21");
  // Dividing floating-point values by zero yields the infinities and, below, NaN.
  EXPECT_EQ(metrics::FormatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(metrics::FormatValue(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(metrics::FormatValue(0.0 / 0.0), "NaN");
}

// Label values outside a family's set land in "other", never in a new series or a wrong one.
TEST(GatewayFamilies, LabelValuesMapToTheirSeries) {
  struct Case {
    metrics::Counter& counter;
    std::string series;
  };
  // Backend codes are tried on both sides of the named range, with 16 the last that has a name and
  // 17 and -1 going to "other". A reply without a code is a result. Protocol and code fall back
  // separately: an unknown protocol with -32603 keeps its code, and jsonrpc with 7 keeps its
  // protocol.
  const Case cases[] = {
      {metrics::BackendCalls(0), "kolvanta_backend_calls_total{code=\"OK\"}"},
      {metrics::BackendCalls(14), "kolvanta_backend_calls_total{code=\"Unavailable\"}"},
      {metrics::BackendCalls(16), "kolvanta_backend_calls_total{code=\"Unauthenticated\"}"},
      {metrics::BackendCalls(17), "kolvanta_backend_calls_total{code=\"other\"}"},
      {metrics::BackendCalls(-1), "kolvanta_backend_calls_total{code=\"other\"}"},
      {metrics::Streams(0), "kolvanta_streams_total{code=\"OK\"}"},
      {metrics::Streams(14), "kolvanta_streams_total{code=\"Unavailable\"}"},
      {metrics::Streams(99), "kolvanta_streams_total{code=\"other\"}"},
      {metrics::Disconnects(1006), "kolvanta_websocket_disconnects_total{code=\"1006\"}"},
      {metrics::Disconnects(1000), "kolvanta_websocket_disconnects_total{code=\"1000\"}"},
      {metrics::Disconnects(4000), "kolvanta_websocket_disconnects_total{code=\"other\"}"},
      {metrics::HandshakeFailures(metrics::HandshakeRefusal::kOrigin),
       "kolvanta_websocket_handshake_failures_total{reason=\"origin\"}"},
      {metrics::HandshakeFailures(metrics::HandshakeRefusal::kVersion),
       "kolvanta_websocket_handshake_failures_total{reason=\"version\"}"},
      {metrics::Messages("jsonrpc"), "kolvanta_messages_total{protocol=\"jsonrpc\"}"},
      {metrics::Messages("made-up"), "kolvanta_messages_total{protocol=\"other\"}"},
      {metrics::Replies("jsonrpc", std::nullopt),
       "kolvanta_replies_total{protocol=\"jsonrpc\",outcome=\"result\",code=\"\"}"},
      {metrics::Replies("jsonrpc", -32000),
       "kolvanta_replies_total{protocol=\"jsonrpc\",outcome=\"error\",code=\"-32000\"}"},
      {metrics::Replies("jsonrpc", -32700),
       "kolvanta_replies_total{protocol=\"jsonrpc\",outcome=\"error\",code=\"-32700\"}"},
      {metrics::Replies("jsonrpc", 7),
       "kolvanta_replies_total{protocol=\"jsonrpc\",outcome=\"error\",code=\"other\"}"},
      {metrics::Replies("x", -32603),
       "kolvanta_replies_total{protocol=\"other\",outcome=\"error\",code=\"-32603\"}"},
  };
  uint64_t n = 1;
  for (const Case& c : cases) {
    // A count no other row adds, so the series found must be this row's.
    uint64_t before = c.counter.Value();
    // Some rows share a counter, such as backend codes 17 and -1, which is why the value before is
    // read anew for each row.
    c.counter.Add(n * 1000);
    std::string rendered = metrics::Render();
    // The closing newline makes the whole number match, so that 1000 is not found inside 10000.
    std::string line = c.series + " " + std::to_string(before + n * 1000) + "\n";
    EXPECT_NE(rendered.find(line), std::string::npos) << line;
    ++n;
  }
}

TEST(GatewayFamilies, EveryFamilyOfTheGatewayIsRendered) {
  std::string rendered = metrics::Render();
  const char* families[][2] = {
      {"kolvanta_websocket_connections", "gauge"},
      {"kolvanta_websocket_connections_total", "counter"},
      {"kolvanta_websocket_handshake_failures_total", "counter"},
      {"kolvanta_websocket_disconnects_total", "counter"},
      {"kolvanta_messages_total", "counter"},
      {"kolvanta_rate_limited_total", "counter"},
      {"kolvanta_replies_total", "counter"},
      {"kolvanta_backend_calls_total", "counter"},
      {"kolvanta_backend_calls_in_flight", "gauge"},
      {"kolvanta_backend_call_duration_seconds", "histogram"},
      {"kolvanta_streams_open", "gauge"},
      {"kolvanta_streams_total", "counter"},
      {"kolvanta_stream_messages_total", "counter"},
      {"kolvanta_pool_clients_created_total", "counter"},
      {"kolvanta_log_entries_dropped_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_open_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (auto& [name, type] : families) {
    // The space after the name keeps kolvanta_websocket_connections from being satisfied by the
    // longer kolvanta_websocket_connections_total.
    EXPECT_NE(rendered.find(std::string("# TYPE ") + name + " " + type + "\n"), std::string::npos)
        << name;
    EXPECT_NE(rendered.find(std::string("# HELP ") + name + " "), std::string::npos) << name;
  }
  // Looks for the bounds 0.0005 and 10 in their short form, whatever the bucket counts are by now.
  EXPECT_NE(rendered.find("kolvanta_backend_call_duration_seconds_bucket{le=\"0.0005\"} "),
            std::string::npos);
  EXPECT_NE(rendered.find("kolvanta_backend_call_duration_seconds_bucket{le=\"10\"} "),
            std::string::npos);
}

// The value of the unlabelled sample `name` in an exposition, or -1.
double Sample(const std::string& exposition, const std::string& name) {
  // The newline in front skips the HELP and TYPE lines, where the name is not at the start, and
  // the space behind skips longer names and labelled series.
  size_t at = exposition.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  // Steps over the newline, the name and the space. The number is read up to the end of its line,
  // though the rest of the text follows it.
  return std::stod(exposition.substr(at + name.size() + 2));
}

TEST(ProcessFigures, ReadFromTheRunningProcess) {
  std::string before = metrics::Render();
  std::vector<int> fds;
  // Held open until after the second rendering, so that the count of descriptors differs by
  // exactly 10.
  for (int i = 0; i < 10; ++i) fds.push_back(open("/dev/null", O_RDONLY));
  // Filling the 64 MiB with ones writes to every page, which makes the memory resident and not
  // merely reserved.
  std::vector<char> touched(64 << 20, 1);
  std::string after = metrics::Render();
  for (int fd : fds) close(fd);

  EXPECT_EQ(Sample(after, "process_open_fds") - Sample(before, "process_open_fds"), 10);
  // Asks for only half of the 64 MiB, as the rest of the process may give memory back in the
  // meantime.
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"),
            Sample(before, "process_resident_memory_bytes") + (32 << 20));
  EXPECT_GE(Sample(after, "process_virtual_memory_bytes"),
            Sample(after, "process_resident_memory_bytes"));
  double start = Sample(after, "process_start_time_seconds");
  // Allows one second for rounding between the two clocks, and below assumes that the test process
  // started less than ten minutes ago.
  EXPECT_LE(start, static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_GT(start, static_cast<double>(std::time(nullptr)) - 600);
  EXPECT_GE(Sample(after, "process_cpu_seconds_total"), 0);
  EXPECT_GT(Sample(after, "process_max_fds"), 10);
  // Uses the block once more after the second rendering, so that it is still needed while being
  // measured.
  EXPECT_EQ(touched.back(), 1);
}

}  // namespace
