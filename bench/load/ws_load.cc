// WebSocket load generator for the gateway and the peer. Closed loop: every connection keeps up
// to --in-flight envelopes (default 1) sent before their replies, checks that the replies come in
// order with the right ids and sends one more for each. Idle mode: connections are
// opened at a bounded rate and held with a read pending, so the stream answers the server's pings.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/load/command_line.h"
#include "bench/load/latency_histogram.h"
#include "bench/load/load_report.h"
#include "bench/load/load_window.h"
#include "bench/load/process_stats.h"
#include "netio/asio.h"
#include "netio/io_pool.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace {

namespace asio = netio::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<tcp::socket>;
using std::chrono::duration;
using std::chrono::steady_clock;

constexpr char kEnvelope[] =
    "{\"protocol\":\"jsonrpc\",\"id\":%llu,\"body\":{\"method\":\"Bench.echo\",\"params\":[\"x\"]}"
    "}";

struct Target {
  asio::ip::address_v4 address;
  uint16_t port = 0;
  std::string host;  // Host header: address and port
  std::string path;
  int sources = 1;   // connections spread over 127.0.0.1 .. 127.0.0.<sources>
  int inFlight = 1;  // envelopes sent on a connection before their replies
};

// State of one run shared by all connections; the counters are the only cross-thread writes.
struct Run {
  Target target;
  bench::LoadWindow window;
  std::atomic<int> settled{0};  // connections whose opening has succeeded or failed
  std::atomic<int> up{0};
  std::atomic<int> failed{0};
  std::atomic<int> dropped{0};
  std::atomic<int> finished{0};
};

// Statistics of the connections of one I/O thread; only that thread touches them until it ends.
struct ThreadStats {
  bench::LatencyHistogram latency;
  uint64_t errors = 0;
};

asio::awaitable<bool> Open(Stream& ws, const Target& target, int index,
                           boost::system::error_code& ec) {
  auto& socket = ws.next_layer();
  socket.open(tcp::v4(), ec);
  if (ec) co_return false;
  if (target.sources > 1) {
    // Without this the kernel picks the local port at bind time, against the first source only.
    int one = 1;
    setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    asio::ip::address_v4 source(0x7f000001u + static_cast<uint32_t>(index % target.sources));
    socket.bind(tcp::endpoint(source, 0), ec);
    if (ec) co_return false;
  }
  co_await socket.async_connect(tcp::endpoint(target.address, target.port), netio::Redirect(ec));
  if (ec) co_return false;
  socket.set_option(tcp::no_delay(true), ec);
  // Masking keys need no cryptographic strength on loopback.
  ws.secure_prng(false);
  co_await ws.async_handshake(target.host, target.path, netio::Redirect(ec));
  co_return !ec;
}

// A result reply for request `id`: the envelope's fixed head, the same id, then the body.
bool GoodReply(std::string_view reply, unsigned long long id) {
  constexpr std::string_view kHead = "{\"protocol\":\"jsonrpc\",\"id\":";
  if (reply.substr(0, kHead.size()) != kHead) return false;
  const char* first = reply.data() + kHead.size();
  const char* last = reply.data() + reply.size();
  unsigned long long got = 0;
  auto [next, ec] = std::from_chars(first, last, got);
  if (ec != std::errc() || got != id) return false;
  return std::string_view(next, last - next).substr(0, 9) == ",\"body\":{";
}

asio::awaitable<void> ClosedLoop(Run& run, ThreadStats& stats, int index) {
  boost::system::error_code ec;
  Stream ws(co_await asio::this_coro::executor);
  bool opened = co_await Open(ws, run.target, index, ec);
  (opened ? run.up : run.failed).fetch_add(1);
  run.settled.fetch_add(1);
  if (!opened) {
    ++stats.errors;
    co_return;
  }
  ws.text(true);
  beast::flat_buffer in;
  char out[192];
  // Send times of the envelopes in flight, oldest first; ids run 1, 2, ... so the oldest id is
  // `next - pending.size()`.
  std::deque<int64_t> pending;
  unsigned long long next = 1;
  for (;;) {
    while (!ec && static_cast<int>(pending.size()) < run.target.inFlight) {
      int size = std::snprintf(out, sizeof out, kEnvelope, next++);
      pending.push_back(bench::NowNanos());
      co_await ws.async_write(asio::buffer(out, static_cast<size_t>(size)), netio::Redirect(ec));
    }
    if (!ec) {
      in.clear();
      co_await ws.async_read(in, netio::Redirect(ec));
    }
    if (ec) {
      ++stats.errors;
      run.up.fetch_sub(1);
      run.dropped.fetch_add(1);
      co_return;
    }
    int64_t received = bench::NowNanos();
    unsigned long long id = next - pending.size();
    int64_t sent = pending.front();
    pending.pop_front();
    auto data = in.cdata();
    bool good = GoodReply({static_cast<const char*>(data.data()), data.size()}, id);
    if (!good) {
      ++stats.errors;
    } else if (run.window.Inside(received)) {
      stats.latency.Record(static_cast<uint64_t>(received - sent));
    }
    if (run.window.Over(received)) break;
  }
  // Replies still owed are read, so the server is not cut off in the middle of a write.
  while (!pending.empty() && !ec) {
    in.clear();
    co_await ws.async_read(in, netio::Redirect(ec));
    pending.pop_front();
  }
  co_await ws.async_close(websocket::close_code::normal, netio::Redirect(ec));
}

asio::awaitable<void> Idle(Run& run, int index) {
  boost::system::error_code ec;
  Stream ws(co_await asio::this_coro::executor);
  bool opened = co_await Open(ws, run.target, index, ec);
  (opened ? run.up : run.failed).fetch_add(1);
  run.settled.fetch_add(1);
  if (!opened) co_return;
  beast::flat_buffer in;
  do {
    in.clear();
    co_await ws.async_read(in, netio::Redirect(ec));
  } while (!ec);
  run.up.fetch_sub(1);
  run.dropped.fetch_add(1);
}

// Backstop of every connection coroutine: a throw ends that connection only.
auto Backstop(Run& run) {
  return [&run](std::exception_ptr error) {
    if (error) run.dropped.fetch_add(1);
    run.finished.fetch_add(1);
  };
}

double WatchedCpu(pid_t pid) {
  if (pid <= 0) return -1;
  return bench::ProcessCpuSeconds(pid).value_or(-1);
}

int RunClosedLoop(Run& run, const bench::CommandLine& flags, int threads) {
  int connections = static_cast<int>(flags.Int("connections", 1));
  double warmup = flags.Double("warmup", 1);
  double seconds = flags.Double("duration", 5);
  auto watched = static_cast<pid_t>(flags.Int("watch-pid", 0));

  std::vector<ThreadStats> stats(static_cast<size_t>(threads));
  netio::IoPool pool(static_cast<unsigned>(threads));
  for (int i = 0; i < connections; ++i) {
    size_t t = static_cast<size_t>(i % threads);
    asio::co_spawn(pool.At(t), ClosedLoop(run, stats[t], i), Backstop(run));
  }
  pool.Start();
  bench::WaitFor(run.settled, connections, 10);

  auto [start, end] = run.window.Begin(warmup, seconds);
  const bench::WindowCosts costs = bench::CostsOverWindow(start, end, watched);
  bench::WaitFor(run.finished, connections, 5);
  pool.Stop();

  bench::LoadReport report;
  report.tool = "ws_load";
  report.connections = connections;
  report.threads = threads;
  report.seconds = seconds;
  for (const auto& s : stats) {
    report.latency.Merge(s.latency);
    report.errors += s.errors;
  }
  report.self = costs.self;
  report.watched = costs.watched;
  bench::PrintReport(report);
  return 0;
}

void PrintIdle(const char* phase, int requested, const Run& run, double seconds, double cpu) {
  std::printf(
      "{\"tool\":\"ws_load\",\"mode\":\"idle\",\"phase\":\"%s\",\"requested\":%d,\"up\":%d,"
      "\"failed\":%d,\"dropped\":%d,\"seconds\":%.3f,\"watched_cpu_s\":%.3f}\n",
      phase, requested, run.up.load(), run.failed.load(), run.dropped.load(), seconds, cpu);
  std::fflush(stdout);
  std::fprintf(stderr, "ws_load idle %s: %d requested, %d up, %d failed, %d dropped\n", phase,
               requested, run.up.load(), run.failed.load(), run.dropped.load());
}

// Opens connections up to each count of --idle in turn and holds each count for the matching
// --hold seconds (the last one repeats), so the runner can sample the server between the steps.
int RunIdle(Run& run, const bench::CommandLine& flags, int threads) {
  auto steps = flags.IntList("idle");
  double rate = flags.Double("rate", 2000);
  auto holds = flags.DoubleList("hold");
  if (holds.empty()) holds.push_back(5);
  auto watched = static_cast<pid_t>(flags.Int("watch-pid", 0));

  netio::IoPool pool(static_cast<unsigned>(threads));
  pool.Start();
  int opened = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    int target = static_cast<int>(steps[i]);
    double hold = holds[std::min(i, holds.size() - 1)];
    int64_t begin = bench::NowNanos();
    int first = opened;
    for (; opened < target; ++opened) {
      bench::SleepUntilNanos(begin + static_cast<int64_t>((opened - first) * 1e9 / rate));
      asio::co_spawn(pool.At(static_cast<size_t>(opened % threads)), Idle(run, opened),
                     Backstop(run));
    }
    bench::WaitFor(run.settled, target, 30);
    PrintIdle("up", target, run, 0, -1);
    double cpu0 = WatchedCpu(watched);
    std::this_thread::sleep_for(duration<double>(hold));
    double cpu1 = WatchedCpu(watched);
    PrintIdle("held", target, run, hold, cpu0 >= 0 && cpu1 >= 0 ? cpu1 - cpu0 : -1);
  }
  pool.Stop();
  return 0;
}

int Main(int argc, char** argv) {
  bench::CommandLine flags(argc, argv);
  auto unknown =
      flags.Unknown({"host", "port", "path", "sources", "threads", "connections", "warmup",
                     "duration", "in-flight", "watch-pid", "idle", "rate", "hold"});
  if (!unknown.empty() || !flags.Has("port")) {
    std::fprintf(stderr,
                 "usage: ws_load --port P [--host 127.0.0.1] [--path /ws] [--threads T] "
                 "[--sources K] [--watch-pid PID]\n"
                 "         [--connections N --in-flight K --warmup S --duration S]\n"
                 "         [--idle N[,N...] --rate R --hold S[,S...]]\n");
    return 2;
  }
  bench::RaiseFileLimit();

  Run run;
  std::string host = flags.String("host", "127.0.0.1");
  boost::system::error_code ec;
  run.target.address = asio::ip::make_address_v4(host, ec);
  if (ec) {
    std::fprintf(stderr, "ws_load: --host must be an IPv4 address: %s\n", host.c_str());
    return 2;
  }
  run.target.port = static_cast<uint16_t>(flags.Int("port", 0));
  run.target.host = host + ":" + std::to_string(run.target.port);
  run.target.path = flags.String("path", "/ws");
  run.target.sources = static_cast<int>(std::max(1LL, flags.Int("sources", 1)));
  run.target.inFlight = static_cast<int>(std::max(1LL, flags.Int("in-flight", 1)));
  int threads = static_cast<int>(std::max(1LL, flags.Int("threads", 1)));

  if (flags.Has("idle")) return RunIdle(run, flags, threads);
  return RunClosedLoop(run, flags, threads);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws_load: %s\n", e.what());
    return 2;
  }
}
