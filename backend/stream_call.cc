// The call runs on a stream queue of ours (completion_queues.h): each of its operations completes
// on the queue's thread, where the next step is taken. One operation at most is
// outstanding, and the next Read waits for Next, which is the back-pressure.
#include "backend/stream_call.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <utility>

#include "backend/completion_queues.h"
#include "backend/grpc_status.h"
#include "backend/shared_channel.h"
#include "server_grpc.grpc.pb.h"

namespace backend {
namespace {

class streamCall;

// One operation's tag: the call's step to run when it completes.
class step final : public QueueTag {
 public:
  using Run = void (streamCall::*)(bool ok);
  step(streamCall& call, Run run) : call_(call), run_(run) {}
  void Completed(bool ok) override;

 private:
  streamCall& call_;
  Run run_;
};

class streamCall final : public StreamCall, public std::enable_shared_from_this<streamCall> {
 public:
  streamCall(std::shared_ptr<SharedChannel> channel, std::shared_ptr<StreamReceiver> receiver)
      : keepAlive_(channel->channel),
        channel_(std::move(channel)),
        receiver_(std::move(receiver)) {}

  void Start(const CallOptions& options, ServerInput input) {
    input_ = std::move(input);
    if (options.Timeout.count() > 0) {
      context_.set_deadline(std::chrono::system_clock::now() + options.Timeout);
    }
    if (options.Headers != nullptr) {
      for (const auto& [key, value] : *options.Headers) context_.AddMetadata(key, value);
    }
    // The stub is only the method's name and the channel; it may go once the call is made.
    KolvantaApiServer::Stub stub(keepAlive_);
    reader_ = stub.PrepareAsyncexecStream(&context_, input_, StreamQueue());
    // gRPC holds the call from here until the Finish completes.
    self_ = shared_from_this();
    ::grpc::ClientAsyncReader<ServerOutput>* reader = reader_.get();
    started_.Handing();
    reader->StartCall(&started_);
  }

  void Next() override { read(); }

  void Cancel() override { context_.TryCancel(); }

 private:
  void onStarted(bool ok) {
    if (!ok) return finish();
    read();
  }

  // Whatever of the call this thread reads goes before the hand-off: from it on, the call may
  // end and go on another thread.
  void read() {
    ::grpc::ClientAsyncReader<ServerOutput>* reader = reader_.get();
    read_.Handing();
    reader->Read(&output_, &read_);
  }

  void onRead(bool ok) {
    if (!ok) return finish();
    if (receiver_->Received(std::move(*output_.mutable_result()))) Next();
  }

  void finish() {
    ::grpc::ClientAsyncReader<ServerOutput>* reader = reader_.get();
    finished_.Handing();
    reader->Finish(&status_, &finished_);
  }

  void onFinished(bool) {
    std::shared_ptr<SharedChannel> channel = std::move(channel_);
    const bool ready = !status_.ok() && channel->channel->GetState(false) == GRPC_CHANNEL_READY;
    channel->CallEnded();
    channel.reset();
    std::shared_ptr<StreamReceiver> receiver = std::move(receiver_);
    receiver->Ended(FromGRPC(status_, ready));
    // The last owner may be this: nothing of the call is touched after.
    std::shared_ptr<streamCall> held = std::move(self_);
  }

  std::shared_ptr<::grpc::Channel> keepAlive_;  // first, so it goes after the context
  ::grpc::ClientContext context_;
  ServerInput input_;
  ServerOutput output_;
  ::grpc::Status status_;
  std::unique_ptr<::grpc::ClientAsyncReader<ServerOutput>> reader_;
  std::shared_ptr<SharedChannel> channel_;
  std::shared_ptr<StreamReceiver> receiver_;
  std::shared_ptr<streamCall> self_;
  step started_{*this, &streamCall::onStarted};
  step read_{*this, &streamCall::onRead};
  step finished_{*this, &streamCall::onFinished};
};

void step::Completed(bool ok) { (call_.*run_)(ok); }

// A call that never started: it ends at once, as a unary call on a closed connection does.
class endedCall final : public StreamCall {
 public:
  void Next() override {}
  void Cancel() override {}
};

}  // namespace

std::shared_ptr<StreamCall> StartStream(Connection& connection, const CallOptions& options,
                                        ServerInput input,
                                        std::shared_ptr<StreamReceiver> receiver) {
  std::shared_ptr<SharedChannel> channel = connection.Channel();
  if (!channel) {
    receiver->Ended(
        Status{::grpc::StatusCode::CANCELLED, "grpc: the client connection is closing", {}});
    return std::make_shared<endedCall>();
  }
  auto call = std::make_shared<streamCall>(std::move(channel), std::move(receiver));
  call->Start(options, std::move(input));
  return call;
}

}  // namespace backend
