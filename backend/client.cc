// The call is made on one of our completion queues (backend/completion_queues.h), so its end runs
// on the thread that drains that queue, which can write the reply itself. The answer is received
// as bytes and parsed here: gRPC's asynchronous unary call reports an answer that is missing as
// OK, which would turn a broken backend into an empty result.
#include "backend/client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <chrono>
#include <memory>
#include <utility>

#include "backend/awake_threads.h"
#include "backend/completion_queues.h"
#include "backend/grpc_status.h"
#include "backend/shared_channel.h"

namespace backend {
namespace {

const std::string kExecPath = "/KolvantaApiServer/exec";

// One unary call: everything the call touches lives here until its end has been handed on. gRPC
// gets the call as the tag of its one operation, Finish, whose completion ends it.
struct execCall final : QueueTag {
  std::shared_ptr<::grpc::Channel> keepAlive;  // first, so it goes after the context
  ::grpc::ClientContext context;
  // Made in the call's arena, which the context frees: it must go before the context.
  std::unique_ptr<::grpc::ClientAsyncResponseReader<::grpc::ByteBuffer>> reader;
  ServerInput input;
  ::grpc::ByteBuffer answer;
  ::grpc::Status status;
  ExecCallback done;
  std::shared_ptr<SharedChannel> channel;
  // A call that may be cancelled holds itself here until it ends, beside its canceller; a plain
  // call is its own owner and has none.
  std::shared_ptr<execCall> self;

  // On the queue's thread; `ok` is always true for a unary call's Finish.
  void Completed(bool ok) override;
};

// Let go of the shared channel before the caller hears back, so a caller that has closed every
// connection finds the channel gone once its last call has answered.
void Finish(execCall& call) {
  const ::grpc::Status& st = call.status;
  std::shared_ptr<SharedChannel> channel = std::move(call.channel);
  bool ready = !st.ok() && channel->channel->GetState(false) == GRPC_CHANNEL_READY;
  channel->CallEnded();
  channel.reset();
  if (!st.ok()) {
    call.done(ServerOutput(), FromGRPC(st, ready));
    return;
  }
  if (!call.answer.Valid()) {
    call.done(ServerOutput(),
              Status{::grpc::StatusCode::INTERNAL, "No message returned for unary request", {}});
    return;
  }
  ServerOutput output;
  if (!::grpc::SerializationTraits<ServerOutput>::Deserialize(&call.answer, &output).ok()) {
    call.done(ServerOutput(),
              Status{::grpc::StatusCode::INTERNAL, "failed to parse the backend's answer", {}});
    return;
  }
  call.done(std::move(output), Status());
}

void execCall::Completed(bool ok) {
  (void)ok;
  AwakeCallThreads().CallEnded();
  // A canceller that holds the call now frees it when it lets go, on its own thread.
  if (std::shared_ptr<execCall> last = std::move(self)) {
    Finish(*this);
    return;
  }
  std::unique_ptr<execCall> owned(this);
  Finish(*owned);
}

class kolvantaApiServerClient final : public KolvantaApiServerClient {
 public:
  explicit kolvantaApiServerClient(ConnectionPtr connection) : connection_(std::move(connection)) {}

  void Exec(const CallOptions& options, ServerInput input, ExecCallback done) override {
    std::shared_ptr<SharedChannel> channel = connection_->Channel();
    if (!channel) {
      done(ServerOutput(),
           Status{::grpc::StatusCode::CANCELLED, "grpc: the client connection is closing", {}});
      return;
    }
    if (options.Cancel != nullptr) {
      return ExecCancellable(options, std::move(input), std::move(done), std::move(channel));
    }
    auto* call = new execCall;
    Prepare(*call, options, std::move(input), std::move(done), std::move(channel));
    Start(*call);
  }

 private:
  static void Prepare(execCall& call, const CallOptions& options, ServerInput input,
                      ExecCallback done, std::shared_ptr<SharedChannel> channel) {
    call.input = std::move(input);
    call.done = std::move(done);
    call.keepAlive = channel->channel;
    call.channel = std::move(channel);
    if (options.Timeout.count() > 0) {
      call.context.set_deadline(std::chrono::system_clock::now() + options.Timeout);
    }
    if (options.Headers != nullptr) {
      for (const auto& [key, value] : *options.Headers) call.context.AddMetadata(key, value);
    }
  }

  // Once Finish is asked for, the call may end on the queue's thread at any moment: nothing of
  // it is touched here afterwards.
  static void Start(execCall& call) {
    call.reader =
        call.channel->stub->PrepareUnaryCall(&call.context, kExecPath, call.input, CallQueue());
    ::grpc::ClientAsyncResponseReader<::grpc::ByteBuffer>* reader = call.reader.get();
    AwakeCallThreads().CallStarted();
    reader->StartCall();
    call.Handing();
    reader->Finish(&call.answer, &call.status, static_cast<QueueTag*>(&call));
  }

  // The canceller and the call share the call, so that a cancellation racing the answer never
  // finds its context gone; the last of them to let go frees it.
  static void ExecCancellable(const CallOptions& options, ServerInput input, ExecCallback done,
                              std::shared_ptr<SharedChannel> channel) {
    auto call = std::make_shared<execCall>();
    Prepare(*call, options, std::move(input), std::move(done), std::move(channel));
    *options.Cancel = [weak = std::weak_ptr<execCall>(call)] {
      if (std::shared_ptr<execCall> live = weak.lock()) live->context.TryCancel();
    };
    execCall& started = *call;
    started.self = std::move(call);
    Start(started);
  }

  ConnectionPtr connection_;
};

}  // namespace

errors::Result<std::shared_ptr<KolvantaApiServerClient>> NewClient(ConnectionPtr connection) {
  if (!connection) return {nullptr, errors::New("not a backend connection")};
  return {std::make_shared<kolvantaApiServerClient>(std::move(connection)), {}};
}

}  // namespace backend
