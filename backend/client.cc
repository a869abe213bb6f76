// Backend connections are light handles onto one multiplexed channel per backend address:
// making a grpc::Channel costs far more than a call, and the pool makes a connection for every
// extra concurrent borrower.
//
// gRPC runs a channel's callbacks on threads of a completion queue that lives as long as some
// channel uses it; the channel that lets go of it last joins those threads. Destroyed on one of
// them, it would join itself and free the queue that the thread goes on polling (a double free
// that shows at exit). A call's context holds the channel too, so the last owner can be the end
// of a callback; such a channel is destroyed on a thread of its own instead.
//
// The answer is received as bytes and parsed here: gRPC's callback API reports a unary call
// whose answer is missing or unreadable as OK, which would turn a broken backend into an empty
// result.
#include "backend/client.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "backend/grpc_status.h"
#include "backend/shared_channel.h"

namespace backend {

struct SharedChannel {
  // The registry's key: the address, and the security settings when there are any.
  std::string address;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::TemplatedGenericStub<ServerInput, ::grpc::ByteBuffer>> stub;

  ~SharedChannel();
};

namespace {

const std::string kExecPath = "/KolvantaApiServer/exec";

// Address to its live channel. Entries are weak: the channel lives while a connection or a
// call in flight holds it, and its destructor removes its entry.
struct channelRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<SharedChannel>> channels;
};

channelRegistry& Registry() {
  static auto* registry = new channelRegistry;  // never destroyed: channels may outlive main
  return *registry;
}

thread_local bool inCallback = false;

// Ends gRPC's handle here, unless this is one of gRPC's callback threads.
void DestroyOffCallbackThread(std::shared_ptr<::grpc::Channel> channel) {
  if (inCallback) std::thread([last = std::move(channel)]() mutable { last.reset(); }).detach();
}

// Every owner of ours shares one count whose end hands gRPC's own handle to
// DestroyOffCallbackThread; contexts hold gRPC's handle but never outlive an owner of ours.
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

std::shared_ptr<::grpc::Channel> OpenChannel(const std::string& address,
                                             const ChannelSecurity& security) {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  std::shared_ptr<::grpc::ChannelCredentials> credentials = Credentials(security, args);
  std::shared_ptr<::grpc::Channel> own = ::grpc::CreateCustomChannel(address, credentials, args);
  ::grpc::Channel* raw = own.get();
  return std::shared_ptr<::grpc::Channel>(raw, [own = std::move(own)](::grpc::Channel*) mutable {
    DestroyOffCallbackThread(std::move(own));
  });
}

class backendConnection final : public pool::grpc::Connection {
 public:
  explicit backendConnection(std::shared_ptr<SharedChannel> channel)
      : channel_(std::move(channel)) {}

  errors::Error Close() override {
    std::shared_ptr<SharedChannel> released;
    {
      std::lock_guard lock(mu_);
      if (!channel_) return errors::New("grpc: the client connection is closing");
      released = std::move(channel_);
    }
    return {};
  }

  // Null once closed.
  std::shared_ptr<SharedChannel> Channel() {
    std::lock_guard lock(mu_);
    return channel_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<SharedChannel> channel_;
};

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
  explicit kolvantaApiServerClient(std::shared_ptr<backendConnection> connection)
      : connection_(std::move(connection)) {}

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
                                     inCallback = true;
                                     {
                                       std::unique_ptr<execCall> owned(call);
                                       Finish(*owned, st);
                                     }
                                     inCallback = false;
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
                                       inCallback = true;
                                       Finish(*call, st);
                                       call.reset();
                                       inCallback = false;
                                     });
  }

  static void Finish(execCall& call, const ::grpc::Status& st) {
    // Let go of the shared channel before the caller hears back, so a caller that has closed
    // every connection finds the channel gone once its last call has answered.
    std::shared_ptr<SharedChannel> channel = std::move(call.channel);
    bool ready = !st.ok() && channel->channel->GetState(false) == GRPC_CHANNEL_READY;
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

  std::shared_ptr<backendConnection> connection_;
};

}  // namespace

SharedChannel::~SharedChannel() {
  channelRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  auto it = registry.channels.find(address);
  if (it != registry.channels.end() && it->second.expired()) registry.channels.erase(it);
}

namespace {

// A secured channel is an entry of its own: its settings, NUL-separated, follow the address.
std::string ChannelKey(const std::string& address, const ChannelSecurity& security) {
  std::string key = address;
  if (!security.UsesTLS()) return key;
  for (const std::string* part : {&security.RootCertificates, &security.CertificateChain,
                                  &security.PrivateKey, &security.ServerName}) {
    key += '\0';
    key += *part;
  }
  return key;
}

}  // namespace

std::shared_ptr<SharedChannel> AcquireChannel(const std::string& address,
                                              const ChannelSecurity& security) {
  std::string key = ChannelKey(address, security);
  channelRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  std::weak_ptr<SharedChannel>& slot = registry.channels[key];
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<SharedChannel>();
  fresh->address = std::move(key);
  fresh->channel = OpenChannel(address, security);
  fresh->stub = std::make_unique<::grpc::TemplatedGenericStub<ServerInput, ::grpc::ByteBuffer>>(
      fresh->channel);
  slot = fresh;
  return fresh;
}

size_t LiveChannelCount() {
  channelRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  return registry.channels.size();
}

errors::Result<pool::grpc::ConnectionPtr> Dial(const std::string& address,
                                               const ChannelSecurity& security) {
  if (address.empty()) return {nullptr, errors::New("backend address is empty")};
  return {std::make_shared<backendConnection>(AcquireChannel(address, security)), {}};
}

errors::Result<pool::Client> NewClient(pool::grpc::ConnectionPtr connection) {
  auto backendConn = std::dynamic_pointer_cast<backendConnection>(connection);
  if (!backendConn) return {nullptr, errors::New("not a backend connection")};
  std::shared_ptr<KolvantaApiServerClient> client =
      std::make_shared<kolvantaApiServerClient>(std::move(backendConn));
  return {std::move(client), {}};
}

bool WatchConnection(const pool::grpc::ConnectionPtr& connection, bool ready,
                     std::chrono::milliseconds wait) {
  auto* backendConn = dynamic_cast<backendConnection*>(connection.get());
  std::shared_ptr<SharedChannel> channel = backendConn ? backendConn->Channel() : nullptr;
  if (!channel) return false;
  // Waiting for a change also drives the connecting, which no call may be doing now.
  auto deadline = std::chrono::system_clock::now() + wait;
  grpc_connectivity_state state = channel->channel->GetState(true);
  while ((state == GRPC_CHANNEL_READY) == ready &&
         channel->channel->WaitForStateChange(state, deadline)) {
    state = channel->channel->GetState(true);
  }
  return state == GRPC_CHANNEL_READY;
}

KolvantaApiServerClient* ClientOf(const pool::Client& client) {
  return static_cast<KolvantaApiServerClient*>(client.get());
}

}  // namespace backend
