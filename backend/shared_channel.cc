// A call's context holds the channel too, so the last owner of a channel can be the end of a
// call, on the thread that finishes it: one of our call queues' threads, or one of gRPC's callback
// threads for a call on its callback API. There the channel is destroyed on a thread of its own
// instead. A queue thread writes replies, and ending a channel shuts its connection down, which is
// no work for it. gRPC runs the callbacks of a channel's calls on threads of a completion queue
// that lives as long as some channel uses it, and the channel that lets go of it last joins those
// threads: destroyed on one of them, it would join itself and free the queue that the thread goes
// on polling (a double free that shows at exit).
#include "backend/shared_channel.h"

#include <atomic>
#include <thread>
#include <utility>

#include "backend/grpc_status.h"

namespace backend {
namespace {

std::atomic<size_t> liveGrpcChannels{0};

// The bytes a call may receive beyond what its reader has asked for.
constexpr int kReceiveLookahead = 32 * 1024;

// Ends gRPC's handle here, unless this thread finishes calls (CallbackThreadScope).
void DestroyOffCallbackThread(std::shared_ptr<::grpc::Channel> channel) {
  if (inCallbackThread) {
    std::thread([last = std::move(channel)]() mutable {
      last.reset();
      liveGrpcChannels.fetch_sub(1, std::memory_order_relaxed);
    }).detach();
    return;
  }
  channel.reset();
  liveGrpcChannels.fetch_sub(1, std::memory_order_relaxed);
}

// Plain text unless roots are given; a name to verify other than the address's host goes in
// as the target name override, which also becomes the calls' authority.
std::shared_ptr<::grpc::ChannelCredentials> Credentials(const ChannelSecurity& security,
                                                        ::grpc::ChannelArguments& args) {
  if (!security.UsesTLS()) return ::grpc::InsecureChannelCredentials();
  if (!security.ServerName.empty()) args.SetSslTargetNameOverride(security.ServerName);
  ::grpc::SslCredentialsOptions options;
  options.pem_root_certs = security.RootCertificates;
  options.pem_cert_chain = security.CertificateChain;
  options.pem_private_key = security.PrivateKey;
  return ::grpc::SslCredentials(options);
}

// Every owner of ours shares one count whose end hands gRPC's own handle to
// DestroyOffCallbackThread; contexts hold gRPC's handle but never outlive an owner of ours.
std::shared_ptr<::grpc::Channel> OpenChannel(const std::string& address,
                                             const ChannelSecurity& security, int index) {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt("kolvanta.connection_index", index);
  // What gRPC takes in for a call before it is read stays within a few stream results: with its
  // window grown by bandwidth probes, a channel pulled megabytes of results that a slow WebSocket
  // reader had not taken into this process. A message larger than the window still comes whole
  // once it is asked for, so unary answers are not held back by it.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kReceiveLookahead);
  std::shared_ptr<::grpc::ChannelCredentials> credentials = Credentials(security, args);
  std::shared_ptr<::grpc::Channel> own = ::grpc::CreateCustomChannel(address, credentials, args);
  ::grpc::Channel* raw = own.get();
  liveGrpcChannels.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<::grpc::Channel>(raw, [own = std::move(own)](::grpc::Channel*) mutable {
    DestroyOffCallbackThread(std::move(own));
  });
}

}  // namespace

size_t LiveGrpcChannels() { return liveGrpcChannels.load(std::memory_order_relaxed); }

std::shared_ptr<SharedChannel> OpenSharedChannel(const std::string& address,
                                                 const ChannelSecurity& security, int index) {
  auto fresh = std::make_shared<SharedChannel>();
  fresh->channel = OpenChannel(address, security, index);
  fresh->stub = std::make_unique<::grpc::TemplatedGenericStub<ServerInput, ::grpc::ByteBuffer>>(
      fresh->channel);
  return fresh;
}

}  // namespace backend
