// What a backend call costs on a kept channel, on a new grpc::Channel per call, and through the
// light backend connection the pool makes per extra concurrent borrower; and the pool's Get/Put.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "backend/client.h"
#include "logging/log.h"
#include "pool/grpc/pool.h"
#include "server_grpc.grpc.pb.h"

namespace {

class echoService final : public KolvantaApiServer::CallbackService {
  grpc::ServerUnaryReactor* exec(grpc::CallbackServerContext* context, const ServerInput* in,
                                 ServerOutput* out) override {
    out->set_result(in->target() + "." + in->method());
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// One in-process backend on a loopback port for the whole run.
struct Backend {
  Backend() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    address = "127.0.0.1:" + std::to_string(port);
  }
  echoService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::string address;
};

Backend& TheBackend() {
  static auto* backend = new Backend;
  return *backend;
}

ServerInput Input() {
  ServerInput in;
  in.set_target("Bench");
  in.set_method("echo");
  in.add_params()->assign(1, 'x');
  return in;
}

// Makes one Exec and waits for its callback; false when the call failed.
bool ExecAndWait(backend::KolvantaApiServerClient* client) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, ok = false;
  client->Exec(Input(), [&](ServerOutput, backend::Status st) {
    std::lock_guard lock(mu);
    done = true;
    ok = st.Ok();
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return ok;
}

grpc::ChannelArguments Args() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  args.SetMaxSendMessageSize(4 * 1024 * 1024);
  return args;
}

bool StubCall(KolvantaApiServer::Stub& stub) {
  grpc::ClientContext context;
  ServerOutput out;
  return stub.exec(&context, Input(), &out).ok();
}

void BM_StubCallKeptChannel(benchmark::State& state) {
  auto channel =
      grpc::CreateCustomChannel(TheBackend().address, grpc::InsecureChannelCredentials(), Args());
  auto stub = KolvantaApiServer::NewStub(channel);
  for (auto _ : state) {
    if (!StubCall(*stub)) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_StubCallKeptChannel)->UseRealTime();

// gRPC shares the TCP connection between channels to one target; the cost is the channel.
void BM_StubCallNewChannelPerCall(benchmark::State& state) {
  auto keep =
      grpc::CreateCustomChannel(TheBackend().address, grpc::InsecureChannelCredentials(), Args());
  StubCall(*KolvantaApiServer::NewStub(keep));
  for (auto _ : state) {
    auto channel =
        grpc::CreateCustomChannel(TheBackend().address, grpc::InsecureChannelCredentials(), Args());
    auto stub = KolvantaApiServer::NewStub(channel);
    if (!StubCall(*stub)) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_StubCallNewChannelPerCall)->UseRealTime();

void BM_ExecKeptConnection(benchmark::State& state) {
  auto [connection, err] = backend::Dial(TheBackend().address);
  auto [client, clientErr] = backend::NewClient(connection);
  for (auto _ : state) {
    if (!ExecAndWait(client.get())) state.SkipWithError("call failed");
  }
  (void)connection->Close();
}
BENCHMARK(BM_ExecKeptConnection)->UseRealTime();

// The pool's extra client: a new backend connection per call while the idle client keeps the
// shared channel open.
void BM_ExecNewConnectionPerCall(benchmark::State& state) {
  auto [idle, err] = backend::Dial(TheBackend().address);
  for (auto _ : state) {
    auto [connection, dialErr] = backend::Dial(TheBackend().address);
    auto [client, clientErr] = backend::NewClient(connection);
    if (!ExecAndWait(client.get())) state.SkipWithError("call failed");
    (void)connection->Close();
  }
  (void)idle->Close();
}
BENCHMARK(BM_ExecNewConnectionPerCall)->UseRealTime();

void BM_ExecConcurrentOnOneConnection(benchmark::State& state) {
  static backend::ConnectionPtr connection;
  static std::shared_ptr<backend::KolvantaApiServerClient> client;
  if (state.thread_index() == 0) {
    connection = backend::Dial(TheBackend().address).first;
    client = backend::NewClient(connection).first;
  }
  for (auto _ : state) {
    if (!ExecAndWait(client.get())) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_ExecConcurrentOnOneConnection)->Threads(4)->UseRealTime();

struct nullConnection final : pool::grpc::Connection {
  errors::Error Close() override { return {}; }
};

pool::PoolPtr<int> FakePool() {
  return pool::grpc::New(
             1, 5,
             [](std::shared_ptr<nullConnection>) -> errors::Result<std::shared_ptr<int>> {
               return {std::make_shared<int>(0), {}};
             },
             []() -> errors::Result<std::shared_ptr<nullConnection>> {
               return {std::make_shared<nullConnection>(), {}};
             })
      .first;
}

void BM_PoolGetPutIdle(benchmark::State& state) {
  static pool::PoolPtr<int> p;
  if (state.thread_index() == 0) p = FakePool();
  for (auto _ : state) {
    auto [c, err] = p->Get();
    p->Put(std::move(c));
  }
}
BENCHMARK(BM_PoolGetPutIdle)->Threads(1)->Threads(4)->UseRealTime();

// Two borrowers at once: the second makes a client and the pool closes it when it comes back.
void BM_PoolSurplusBackendClient(benchmark::State& state) {
  std::string address = TheBackend().address;
  auto p = pool::grpc::New(1, 5, backend::NewClient, [&] { return backend::Dial(address); }).first;
  for (auto _ : state) {
    auto a = p->Get().first;
    auto b = p->Get().first;
    p->Put(std::move(a));
    p->Put(std::move(b));
  }
}
BENCHMARK(BM_PoolSurplusBackendClient)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  backend::InitRuntime();
  // The pool logs every client it makes; that is not what is measured here.
  logging::SetOutputFd(open("/dev/null", O_WRONLY));
  TheBackend();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
