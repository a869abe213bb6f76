// The answer is received as bytes and parsed here: gRPC's callback API reports a unary call
// whose answer is missing or unreadable as OK, which would turn a broken backend into an empty
// result.
#include "backend/client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <chrono>
#include <memory>
#include <utility>

#include "backend/grpc_status.h"
#include "backend/shared_channel.h"

namespace backend {
namespace {

const std::string kExecPath = "/KolvantaApiServer/exec";

// One unary call: everything the call touches lives here until its callback has run.
struct execCall {
  std::shared_ptr<::grpc::Channel> keepAlive;  // first, so it goes after the context
  ::grpc::ClientContext context;
  ServerInput input;
  ::grpc::ByteBuffer answer;
  ExecCallback done;
  std::shared_ptr<SharedChannel> channel;
};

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
    call->channel->stub->UnaryCall(&call->context, kExecPath, ::grpc::StubOptions(), &call->input,
                                   &call->answer, [call](::grpc::Status st) {
                                     CallbackThreadScope scope;
                                     std::unique_ptr<execCall> owned(call);
                                     Finish(*owned, st);
                                   });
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

  // The canceller and the callback share the call, so that a cancellation racing the answer
  // never finds its context gone; the last of them to let go frees it.
  static void ExecCancellable(const CallOptions& options, ServerInput input, ExecCallback done,
                              std::shared_ptr<SharedChannel> channel) {
    auto call = std::make_shared<execCall>();
    Prepare(*call, options, std::move(input), std::move(done), std::move(channel));
    *options.Cancel = [weak = std::weak_ptr<execCall>(call)] {
      if (std::shared_ptr<execCall> live = weak.lock()) live->context.TryCancel();
    };
    execCall& started = *call;
    started.channel->stub->UnaryCall(&started.context, kExecPath, ::grpc::StubOptions(),
                                     &started.input, &started.answer,
                                     [call = std::move(call)](::grpc::Status st) mutable {
                                       CallbackThreadScope scope;
                                       Finish(*call, st);
                                       call.reset();
                                     });
  }

  static void Finish(execCall& call, const ::grpc::Status& st) {
    // Let go of the shared channel before the caller hears back, so a caller that has closed
    // every connection finds the channel gone once its last call has answered.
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

  ConnectionPtr connection_;
};

}  // namespace

errors::Result<std::shared_ptr<KolvantaApiServerClient>> NewClient(ConnectionPtr connection) {
  if (!connection) return {nullptr, errors::New("not a backend connection")};
  return {std::make_shared<kolvantaApiServerClient>(std::move(connection)), {}};
}

}  // namespace backend
