// Direct gRPC load generator: the same closed loop as ws_load (N calls outstanding, each reissued
// when it completes), straight against the backend, so it shows the limit a relay cannot pass.
// --api callback (the default) completes calls on gRPC's own threads; --api cq drains one
// grpc::CompletionQueue on one thread of ours, which finishes each call and issues the next
// without any hand-off: the cheapest way gRPC offers to keep N calls outstanding.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/load/command_line.h"
#include "bench/load/latency_histogram.h"
#include "bench/load/load_report.h"
#include "bench/load/load_window.h"
#include "bench/load/process_stats.h"
#include "server_grpc.grpc.pb.h"

namespace {

struct Run {
  bench::LoadWindow window;
  std::atomic<int> finished{0};
  // Set once the window's end has been sampled: a thread of ours that had ended before would
  // take its context switches out of the count.
  std::atomic<bool> sampled{false};
};

// One closed loop. Its completions come on gRPC's threads or on the queue's thread, but never
// two at once: the next call is issued only from the completion of the previous one.
struct Slot {
  Run* run = nullptr;
  KolvantaApiServer::Stub* stub = nullptr;
  std::unique_ptr<grpc::ClientContext> context;
  ServerInput request;
  ServerOutput reply;
  // The completion-queue API's call and outcome.
  std::unique_ptr<grpc::ClientAsyncResponseReader<ServerOutput>> reader;
  grpc::Status status;
  int64_t sent = 0;
  bench::LatencyHistogram latency;
  uint64_t errors = 0;
};

// Records a completed call; false once the window is over and the loop ends.
bool Complete(Slot* slot, const grpc::Status& status) {
  int64_t received = bench::NowNanos();
  if (!status.ok()) {
    ++slot->errors;
  } else if (slot->run->window.Inside(received)) {
    slot->latency.Record(static_cast<uint64_t>(received - slot->sent));
  }
  if (slot->run->window.Over(received)) {
    slot->run->finished.fetch_add(1);
    return false;
  }
  return true;
}

void Prepare(Slot* slot) {
  // A client context serves one call only.
  slot->context = std::make_unique<grpc::ClientContext>();
  slot->reply.Clear();
  slot->sent = bench::NowNanos();
}

void IssueCallback(Slot* slot) {
  Prepare(slot);
  slot->stub->async()->exec(slot->context.get(), &slot->request, &slot->reply,
                            [slot](grpc::Status status) {
                              if (Complete(slot, status)) IssueCallback(slot);
                            });
}

// The slot is the call's tag on the queue.
void IssueQueued(Slot* slot, grpc::CompletionQueue* queue) {
  Prepare(slot);
  slot->reader = slot->stub->PrepareAsyncexec(slot->context.get(), slot->request, queue);
  slot->reader->StartCall();
  slot->reader->Finish(&slot->reply, &slot->status, slot);
}

// The queue's one thread: finishes each call and issues the next from the same thread, until
// every loop has ended; then drains what the shutdown leaves.
void DrainQueue(grpc::CompletionQueue* queue, Run* run, int loops) {
  void* tag = nullptr;
  bool ok = false;
  bool shutDown = false;
  while (queue->Next(&tag, &ok)) {
    auto* slot = static_cast<Slot*>(tag);
    grpc::Status status = ok ? slot->status : grpc::Status(grpc::StatusCode::UNKNOWN, "not ok");
    if (Complete(slot, status)) {
      IssueQueued(slot, queue);
    } else if (!shutDown && run->finished.load() == loops) {
      queue->Shutdown();
      shutDown = true;
    }
  }
  for (int i = 0; i < 5000 && !run->sampled.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::shared_ptr<grpc::Channel> NewChannel(const std::string& address, int index) {
  grpc::ChannelArguments args;
  // Channels with equal arguments would share one connection; each gets its own.
  args.SetInt("kolvanta.bench.channel", index);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

int Main(int argc, char** argv) {
  bench::CommandLine flags(argc, argv);
  auto unknown =
      flags.Unknown({"host", "port", "connections", "channels", "warmup", "duration", "api"});
  std::string api = flags.String("api", "callback");
  if (!unknown.empty() || !flags.Has("port") || (api != "callback" && api != "cq")) {
    std::fprintf(stderr,
                 "usage: grpc_load --port P [--host 127.0.0.1] [--connections N] [--channels C] "
                 "[--api callback|cq] [--warmup S] [--duration S]\n");
    return 2;
  }
  bool queued = api == "cq";
  std::string address =
      flags.String("host", "127.0.0.1") + ":" + std::to_string(flags.Int("port", 0));
  int connections = static_cast<int>(std::max(1LL, flags.Int("connections", 1)));
  int channelCount = static_cast<int>(std::max(1LL, flags.Int("channels", 1)));
  double warmup = flags.Double("warmup", 1);
  double seconds = flags.Double("duration", 5);

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<KolvantaApiServer::Stub>> stubs;
  auto connectBy = std::chrono::system_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < channelCount; ++i) {
    channels.push_back(NewChannel(address, i));
    if (!channels.back()->WaitForConnected(connectBy)) {
      std::fprintf(stderr, "grpc_load: cannot connect to %s\n", address.c_str());
      return 1;
    }
    stubs.push_back(KolvantaApiServer::NewStub(channels.back()));
  }

  Run run;
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < connections; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->run = &run;
    slot->stub = stubs[static_cast<size_t>(i % channelCount)].get();
    slot->request.set_target("Bench");
    slot->request.set_method("echo");
    slot->request.mutable_params()->Add(std::string(1, 'x'));
    slots.push_back(std::move(slot));
  }
  std::unique_ptr<grpc::CompletionQueue> queue;
  std::thread drainer;
  auto [start, end] = run.window.Begin(warmup, seconds);
  if (queued) {
    queue = std::make_unique<grpc::CompletionQueue>();
    for (auto& slot : slots) IssueQueued(slot.get(), queue.get());
    drainer = std::thread(DrainQueue, queue.get(), &run, connections);
  } else {
    for (auto& slot : slots) IssueCallback(slot.get());
  }

  const bench::WindowCosts costs = bench::CostsOverWindow(start, end, 0);
  run.sampled.store(true);
  for (int i = 0; i < 5000 && run.finished.load() < connections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool allFinished = run.finished.load() == connections;
  if (queued && allFinished) drainer.join();

  bench::LoadReport report;
  report.tool = "grpc_load";
  report.connections = connections;
  report.threads = queued ? 1 : 0;  // 0: completions run on gRPC's own threads
  report.seconds = seconds;
  for (const auto& slot : slots) {
    report.latency.Merge(slot->latency);
    report.errors += slot->errors;
  }
  report.self = costs.self;
  report.watched = report.self;
  bench::PrintReport(report);
  // Calls still outstanding would complete into freed slots (and the queue's thread would never
  // end).
  if (!allFinished) std::_Exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "grpc_load: %s\n", e.what());
    return 2;
  }
}
