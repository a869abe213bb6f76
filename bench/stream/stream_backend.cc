// A backend for the stream benchmark: KolvantaApiServer.execStream on gRPC's callback API.
//   Bench.flood <bytes>   results of <bytes> bytes, each written as soon as the last is done,
//                         until the caller cancels;
//   Bench.tick <ms>       one result every <ms> to every such stream from one ticking thread,
//                         so that all streams are written to at once, as a backend pushing an
//                         update to all its users does; a stream whose last write is not done yet
//                         skips the tick.
// Every result starts with the steady clock's nanoseconds at the write, so that a client on the
// same machine measures the delivery time from the backend's write to its own receipt.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/load/command_line.h"
#include "bench/load/load_window.h"
#include "server_grpc.grpc.pb.h"

namespace {

constexpr size_t kDefaultBytes = 100;

// The stamp, then 'x' up to `bytes`.
void Stamp(ServerOutput& out, size_t bytes) {
  std::string text = std::to_string(bench::NowNanos());
  if (text.size() < bytes) text.append(bytes - text.size(), 'x');
  out.set_result(std::move(text));
}

size_t BytesParam(const ServerInput& input) {
  if (input.params_size() < 1) return kDefaultBytes;
  long long bytes = std::atoll(input.params(0).c_str());
  return bytes > 0 ? static_cast<size_t>(bytes) : kDefaultBytes;
}

class floodWriter final : public grpc::ServerWriteReactor<ServerOutput> {
 public:
  explicit floodWriter(size_t bytes) : bytes_(bytes) { Next(); }

  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::CANCELLED);
    Next();
  }
  void OnDone() override { delete this; }

 private:
  void Next() {
    Stamp(out_, bytes_);
    StartWrite(&out_);
  }

  size_t bytes_;
  ServerOutput out_;
};

// The streams of Bench.tick. `busy` is true while a write is under way or once the stream has
// ended, so the ticker starts a write only on a live stream with none under way.
struct Ticked {
  grpc::ServerWriteReactor<ServerOutput>* reactor = nullptr;
  std::atomic<bool> busy{false};
  ServerOutput out;
};

class Ticker {
 public:
  void Add(uint64_t key, std::shared_ptr<Ticked> stream) {
    std::lock_guard lock(mu_);
    streams_[key] = std::move(stream);
  }
  void Remove(uint64_t key) {
    std::lock_guard lock(mu_);
    streams_.erase(key);
  }

  // Ticks every `period` for as long as the process runs.
  [[noreturn]] void Run(std::chrono::milliseconds period) {
    auto next = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Ticked>> due;
    for (;;) {
      next += period;
      std::this_thread::sleep_until(next);
      due.clear();
      {
        std::lock_guard lock(mu_);
        for (auto& [key, stream] : streams_) due.push_back(stream);
      }
      for (auto& stream : due) {
        bool idle = false;
        if (!stream->busy.compare_exchange_strong(idle, true)) {
          skipped_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        Stamp(stream->out, kDefaultBytes);
        stream->reactor->StartWrite(&stream->out);
      }
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Ticked>> streams_;
  std::atomic<uint64_t> skipped_{0};
};

Ticker ticker;
std::atomic<uint64_t> nextKey{1};

class tickWriter final : public grpc::ServerWriteReactor<ServerOutput> {
 public:
  tickWriter() : key_(nextKey.fetch_add(1)), stream_(std::make_shared<Ticked>()) {
    stream_->reactor = this;
    ticker.Add(key_, stream_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return End();  // stays busy: no more writes
    stream_->busy.store(false);
  }
  void OnCancel() override {
    bool idle = false;
    // With a write under way, its failed completion ends the stream instead.
    if (stream_->busy.compare_exchange_strong(idle, true)) End();
  }
  void OnDone() override {
    ticker.Remove(key_);
    delete this;
  }

 private:
  void End() {
    bool expected = false;
    if (ended_.compare_exchange_strong(expected, true)) Finish(grpc::Status::CANCELLED);
  }

  uint64_t key_;
  std::shared_ptr<Ticked> stream_;
  std::atomic<bool> ended_{false};
};

class benchService final : public KolvantaApiServer::CallbackService {
  grpc::ServerWriteReactor<ServerOutput>* execStream(grpc::CallbackServerContext*,
                                                     const ServerInput* input) override {
    if (input->method() == "tick") return new tickWriter;
    return new floodWriter(BytesParam(*input));
  }
};

int Main(int argc, char** argv) {
  bench::CommandLine flags(argc, argv);
  auto unknown = flags.Unknown({"host", "port", "tick-ms"});
  if (!unknown.empty()) {
    std::fprintf(stderr, "usage: stream_backend [--host 127.0.0.1] [--port 0] [--tick-ms 100]\n");
    return 2;
  }
  std::string address =
      flags.String("host", "127.0.0.1") + ":" + std::to_string(flags.Int("port", 0));
  auto period = std::chrono::milliseconds(std::max(1LL, flags.Int("tick-ms", 100)));

  benchService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "stream_backend: cannot listen on %s\n", address.c_str());
    return 1;
  }
  // The runner reads the port from this line.
  std::printf("{\"tool\":\"stream_backend\",\"port\":%d}\n", port);
  std::fflush(stdout);
  ticker.Run(period);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_backend: %s\n", e.what());
    return 2;
  }
}
