// Load generator of the stream benchmark. Every connection opens one stream and reads its
// results; a result starts with the steady clock's nanoseconds at the backend's write (see
// stream_backend.cc), so each one inside the timed window gives a delivery time. The report is
// the closed-loop one of bench/load, with one "reply" per result.
//   --target ws     WebSocket connections to a gateway with protocol "stream" enabled;
//   --target grpc   streams straight to the backend, one thread each: what a relay cannot pass;
//                   with --gateway-window, on a channel with the receive window the gateway's
//                   backend channels keep (backend/shared_channel.cc), which tells what of the
//                   gap is the window's and what the relay's.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/load/command_line.h"
#include "bench/load/latency_histogram.h"
#include "bench/load/load_report.h"
#include "bench/load/load_window.h"
#include "bench/load/process_stats.h"
#include "netio/asio.h"
#include "netio/io_pool.h"
#include "server_grpc.grpc.pb.h"

namespace {

namespace asio = netio::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::duration;
using std::chrono::steady_clock;

struct Run {
  std::string host;
  uint16_t port = 0;
  std::string target;  // "Bench.flood" or "Bench.tick"
  std::string param;
  bool gatewayWindow = false;
  bench::LoadWindow window;
  std::atomic<int> settled{0};
  std::atomic<int> up{0};
  std::atomic<int> finished{0};
};

// Results of the streams of one thread; only that thread touches them until it ends.
struct ThreadStats {
  bench::LatencyHistogram latency;
  uint64_t errors = 0;
};

// The stamp at the start of `text`; 0 when there is none.
int64_t StampOf(std::string_view text) {
  int64_t stamp = 0;
  std::from_chars(text.data(), text.data() + text.size(), stamp);
  return stamp;
}

// Counts one result received at `now`; false for an envelope that is not one.
bool Count(Run& run, ThreadStats& stats, std::string_view envelope, int64_t now) {
  constexpr std::string_view kResult = "\"body\":{\"result\":\"";
  size_t at = envelope.find(kResult);
  if (at == std::string_view::npos) return false;
  int64_t stamp = StampOf(envelope.substr(at + kResult.size()));
  if (stamp <= 0) return false;
  if (run.window.Inside(now)) stats.latency.Record(static_cast<uint64_t>(now - stamp));
  return true;
}

asio::awaitable<void> WebSocketStream(Run& run, ThreadStats& stats) {
  boost::system::error_code ec;
  websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
  co_await ws.next_layer().async_connect(
      tcp::endpoint(asio::ip::make_address_v4(run.host), run.port), netio::Redirect(ec));
  if (!ec) {
    ws.next_layer().set_option(tcp::no_delay(true), ec);
    ws.secure_prng(false);
    co_await ws.async_handshake(run.host + ":" + std::to_string(run.port), "/ws",
                                netio::Redirect(ec));
  }
  std::string open = "{\"protocol\":\"stream\",\"id\":1,\"body\":{\"method\":\"" + run.target +
                     "\",\"params\":[\"" + run.param + "\"]}}";
  if (!ec) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(open), netio::Redirect(ec));
  }
  run.settled.fetch_add(1);
  if (!ec) run.up.fetch_add(1);
  if (ec) {
    ++stats.errors;
    run.finished.fetch_add(1);
    co_return;
  }
  beast::flat_buffer in;
  bool cancelled = false;
  for (;;) {
    in.clear();
    co_await ws.async_read(in, netio::Redirect(ec));
    if (ec) {
      ++stats.errors;
      break;
    }
    int64_t now = bench::NowNanos();
    auto data = in.cdata();
    std::string_view envelope(static_cast<const char*>(data.data()), data.size());
    if (Count(run, stats, envelope, now)) {
      if (run.window.Over(now) && !cancelled) {
        cancelled = true;
        constexpr std::string_view kCancel =
            "{\"protocol\":\"stream\",\"id\":1,\"body\":{\"cancel\":true}}";
        co_await ws.async_write(asio::buffer(kCancel), netio::Redirect(ec));
        if (ec) break;
      }
      continue;
    }
    // The stream's end, after the cancel; anything else before it is a failure.
    if (!cancelled) ++stats.errors;
    break;
  }
  co_await ws.async_close(websocket::close_code::normal, netio::Redirect(ec));
  run.finished.fetch_add(1);
}

// As the gateway's backend channels take results in: no window grown by bandwidth probes, and
// 32 KiB read ahead of the reader per stream.
constexpr int kGatewayLookahead = 32 * 1024;

void GrpcStream(Run& run, ThreadStats& stats) {
  grpc::ChannelArguments args;
  if (run.gatewayWindow) {
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kGatewayLookahead);
  }
  auto channel = grpc::CreateCustomChannel(run.host + ":" + std::to_string(run.port),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = KolvantaApiServer::NewStub(channel);
  grpc::ClientContext context;
  ServerInput input;
  input.set_target("Bench");
  input.set_method(run.target.substr(run.target.find('.') + 1));
  input.add_params(run.param);
  auto reader = stub->execStream(&context, input);
  run.up.fetch_add(1);
  run.settled.fetch_add(1);
  ServerOutput out;
  bool cancelled = false;
  while (reader->Read(&out)) {
    int64_t now = bench::NowNanos();
    if (run.window.Inside(now)) {
      stats.latency.Record(static_cast<uint64_t>(now - StampOf(out.result())));
    } else if (run.window.Over(now) && !cancelled) {
      cancelled = true;
      context.TryCancel();
    }
  }
  if (!cancelled) ++stats.errors;
  reader->Finish();
  run.finished.fetch_add(1);
}

int Main(int argc, char** argv) {
  bench::CommandLine flags(argc, argv);
  auto unknown =
      flags.Unknown({"target", "host", "port", "method", "param", "threads", "connections",
                     "warmup", "duration", "watch-pid", "gateway-window"});
  std::string target = flags.String("target", "ws");
  if (!unknown.empty() || !flags.Has("port") || (target != "ws" && target != "grpc")) {
    std::fprintf(stderr,
                 "usage: stream_load --port P [--target ws|grpc] [--host 127.0.0.1]\n"
                 "         [--method Bench.flood|Bench.tick] [--param 100] [--connections N]\n"
                 "         [--threads T] [--warmup S] [--duration S] [--watch-pid PID]\n"
                 "         [--gateway-window]\n");
    return 2;
  }
  bench::RaiseFileLimit();
  Run run;
  run.host = flags.String("host", "127.0.0.1");
  run.port = static_cast<uint16_t>(flags.Int("port", 0));
  run.target = flags.String("method", "Bench.flood");
  run.param = flags.String("param", "100");
  run.gatewayWindow = flags.Has("gateway-window");
  int connections = static_cast<int>(std::max(1LL, flags.Int("connections", 1)));
  int threads = static_cast<int>(std::max(1LL, flags.Int("threads", 1)));
  double warmup = flags.Double("warmup", 1), seconds = flags.Double("duration", 5);
  auto watched = static_cast<pid_t>(flags.Int("watch-pid", 0));

  std::vector<ThreadStats> stats;
  netio::IoPool pool(static_cast<unsigned>(threads));
  std::vector<std::thread> readers;
  if (target == "ws") {
    stats.resize(static_cast<size_t>(threads));
    for (int i = 0; i < connections; ++i) {
      size_t t = static_cast<size_t>(i % threads);
      asio::co_spawn(pool.At(t), WebSocketStream(run, stats[t]), asio::detached);
    }
    pool.Start();
  } else {
    stats.resize(static_cast<size_t>(connections));
    for (int i = 0; i < connections; ++i)
      readers.emplace_back(GrpcStream, std::ref(run), std::ref(stats[i]));
  }
  bench::WaitFor(run.settled, connections, 30);

  auto [start, end] = run.window.Begin(warmup, seconds);
  const bench::WindowCosts costs = bench::CostsOverWindow(start, end, watched);
  bench::WaitFor(run.finished, connections, 10);
  pool.Stop();
  for (auto& reader : readers) reader.join();

  bench::LoadReport report;
  report.tool = target == "ws" ? "stream_load" : "stream_load_direct";
  report.connections = connections;
  report.threads = target == "ws" ? threads : connections;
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

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_load: %s\n", e.what());
    return 2;
  }
}
