// A backend for benchmarks: answers every KolvantaApiServer.exec at once with a short fixed
// result, on --threads completion queues with one thread each, so that the backend is never what
// a benchmark measures.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/load/command_line.h"
#include "server_grpc.grpc.pb.h"

namespace {

constexpr char kResult[] = "ok";
// Calls requested ahead on each queue, so an arriving call never waits for a request to be posted.
constexpr int kCallsAhead = 64;

// One exec call from request to finish. It re-arms its queue with a fresh call as soon as it is
// matched and deletes itself when its answer is sent (or the queue shuts down).
class Call {
 public:
  Call(KolvantaApiServer::AsyncService* service, grpc::ServerCompletionQueue* queue)
      : service_(service), queue_(queue), responder_(&context_) {
    service_->Requestexec(&context_, &request_, &responder_, queue_, queue_, this);
  }

  void Proceed(bool ok) {
    if (!ok || answered_) {
      delete this;
      return;
    }
    new Call(service_, queue_);
    answered_ = true;
    reply_.set_result(kResult);
    responder_.Finish(reply_, grpc::Status::OK, this);
  }

 private:
  KolvantaApiServer::AsyncService* service_;
  grpc::ServerCompletionQueue* queue_;
  grpc::ServerContext context_;
  ServerInput request_;
  ServerOutput reply_;
  grpc::ServerAsyncResponseWriter<ServerOutput> responder_;
  bool answered_ = false;
};

void Serve(KolvantaApiServer::AsyncService* service, grpc::ServerCompletionQueue* queue) {
  for (int i = 0; i < kCallsAhead; ++i) new Call(service, queue);
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(ok);
}

int Main(int argc, char** argv) {
  bench::CommandLine flags(argc, argv);
  auto unknown = flags.Unknown({"host", "port", "threads"});
  if (!unknown.empty()) {
    std::fprintf(stderr, "usage: bench_backend [--host 127.0.0.1] [--port 0] [--threads 2]\n");
    return 2;
  }
  std::string address =
      flags.String("host", "127.0.0.1") + ":" + std::to_string(flags.Int("port", 0));
  int threads = static_cast<int>(std::max(1LL, flags.Int("threads", 2)));

  KolvantaApiServer::AsyncService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  for (int i = 0; i < threads; ++i) queues.push_back(builder.AddCompletionQueue());
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "bench_backend: cannot listen on %s\n", address.c_str());
    return 1;
  }
  // The runner reads the port from this line.
  std::printf("{\"tool\":\"bench_backend\",\"port\":%d,\"threads\":%d}\n", port, threads);
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (auto& queue : queues) workers.emplace_back(Serve, &service, queue.get());
  for (auto& worker : workers) worker.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_backend: %s\n", e.what());
    return 2;
  }
}
