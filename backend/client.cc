// Backend connections are light handles onto a small set of multiplexed channels per backend
// address: making a grpc::Channel costs far more than a call, and the pool makes a connection for
// every extra concurrent borrower. gRPC serialises the work of one HTTP/2 connection on each side,
// so one channel caps the calls per second; the set opens another only while all of its channels
// have calls in flight, up to its limit, and each call goes to the least busy one (the first of
// equals), so sequential calls stay on the first channel. Channels beyond the first are closed
// again after a second without calls. Several backend addresses each have a set of their own;
// calls take the connected ones in turn. Every channel of a set is secured alike, and a set's
// registry entry includes its security, so plain and secured handles never share a channel.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/grpc_status.h"
#include "backend/shared_channel.h"

namespace backend {

// One HTTP/2 connection of a set.
struct SharedChannel {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::TemplatedGenericStub<ServerInput, ::grpc::ByteBuffer>> stub;
  std::atomic<int> inFlight{0};
  std::atomic<int64_t> lastDone{0};  // steady-clock nanoseconds when a call last ended
};

// The channels of one address and limit. Slot 0 is open for the set's whole life; a slot
// above it is empty until calls overlap and again once its channel has been idle a while.
struct ConnectionSet {
  std::string key;
  std::string address;
  ChannelSecurity security;
  std::mutex mu;                                      // guards slots
  std::vector<std::shared_ptr<SharedChannel>> slots;  // sized to the limit at once

  ~ConnectionSet();
  // The channel for a call, counted in flight; a new one when every open one is busy.
  std::shared_ptr<SharedChannel> Pick();
  // Empties the slots above 0 whose channel has had no call for `idleNanos`.
  void Trim(int64_t now, int64_t idleNanos);
};

// The sets of several addresses, taken in turn. One per NewDialer, shared by every connection
// it makes, so the turn goes round across all calls, not per connection.
struct AddressRing {
  std::vector<std::shared_ptr<ConnectionSet>> sets;  // fixed once made
  std::atomic<uint64_t> turn{0};

  // The channel for a call on the next connected address, counted in flight.
  std::shared_ptr<SharedChannel> Pick();
  size_t NextTurn() { return turn.fetch_add(1, std::memory_order_relaxed) % sets.size(); }
};

namespace {

const std::string kExecPath = "/KolvantaApiServer/exec";

// Address, limit and security to its live set. Entries are weak: the set lives while a connection holds
// it (a call in flight holds only its own channel), and its destructor removes its entry.
struct channelRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<ConnectionSet>> channels;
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
// A channel beyond the first is closed after this long without a call.
constexpr int64_t kExtraIdleNanos = 1'000'000'000;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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

// gRPC gives channels with equal arguments one shared connection, so each index is an argument.
std::shared_ptr<::grpc::Channel> OpenChannel(const std::string& address,
                                             const ChannelSecurity& security, int index) {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt("kolvanta.connection_index", index);
  std::shared_ptr<::grpc::ChannelCredentials> credentials = Credentials(security, args);
  std::shared_ptr<::grpc::Channel> own = ::grpc::CreateCustomChannel(address, credentials, args);
  ::grpc::Channel* raw = own.get();
  return std::shared_ptr<::grpc::Channel>(raw, [own = std::move(own)](::grpc::Channel*) mutable {
    DestroyOffCallbackThread(std::move(own));
  });
}

// On one address (`set_`) or on several (`ring_`); exactly one of them until closed.
class backendConnection final : public pool::grpc::Connection {
 public:
  explicit backendConnection(std::shared_ptr<ConnectionSet> set) : set_(std::move(set)) {}
  explicit backendConnection(std::shared_ptr<AddressRing> ring) : ring_(std::move(ring)) {}

  errors::Error Close() override {
    std::shared_ptr<ConnectionSet> released;
    std::shared_ptr<AddressRing> releasedRing;
    {
      std::lock_guard lock(mu_);
      if (!set_ && !ring_) return errors::New("grpc: the client connection is closing");
      released = std::move(set_);
      releasedRing = std::move(ring_);
    }
    return {};
  }

  // The channel for the next call, counted in flight until its call ends; null once closed.
  std::shared_ptr<SharedChannel> Channel() {
    std::lock_guard lock(mu_);
    if (ring_) return ring_->Pick();
    if (!set_) return nullptr;
    return set_->Pick();
  }

  // The first channel of the set (of the first address on several), not counted as a call;
  // null once closed.
  std::shared_ptr<SharedChannel> FirstChannel() {
    std::lock_guard lock(mu_);
    if (ring_) return ring_->sets.front()->slots[0];
    if (!set_) return nullptr;
    return set_->slots[0];
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ConnectionSet> set_;
  std::shared_ptr<AddressRing> ring_;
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
    channel->lastDone.store(SteadyNanos(), std::memory_order_relaxed);
    channel->inFlight.fetch_sub(1, std::memory_order_relaxed);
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

ConnectionSet::~ConnectionSet() {
  channelRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  auto it = registry.channels.find(key);
  if (it != registry.channels.end() && it->second.expired()) registry.channels.erase(it);
}

namespace {

std::shared_ptr<SharedChannel> OpenSharedChannel(const std::string& address,
                                                 const ChannelSecurity& security, int index) {
  auto fresh = std::make_shared<SharedChannel>();
  fresh->channel = OpenChannel(address, security, index);
  fresh->stub = std::make_unique<::grpc::TemplatedGenericStub<ServerInput, ::grpc::ByteBuffer>>(
      fresh->channel);
  return fresh;
}

void StartTrimmer();

}  // namespace

std::shared_ptr<SharedChannel> ConnectionSet::Pick() {
  std::lock_guard lock(mu);
  size_t best = 0, empty = slots.size();
  int bestLoad = -1;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) {
      if (empty == slots.size()) empty = i;
      continue;
    }
    int load = slots[i]->inFlight.load(std::memory_order_relaxed);
    if (bestLoad < 0 || load < bestLoad) {
      best = i;
      bestLoad = load;
      if (load == 0) break;
    }
  }
  if (bestLoad > 0 && empty < slots.size()) {
    slots[empty] = OpenSharedChannel(address, security, static_cast<int>(empty));
    best = empty;
    StartTrimmer();
  }
  slots[best]->inFlight.fetch_add(1, std::memory_order_relaxed);
  return slots[best];
}

namespace {

// Whether the address's first channel is connected; starts connecting it when it is idle (after
// a broken connection gRPC waits for a call before it reconnects). Slot 0 is never replaced, so
// it is read without the set's lock.
bool Connected(ConnectionSet& set) {
  return set.slots[0]->channel->GetState(true) == GRPC_CHANNEL_READY;
}

// Whether the address can take the call. An address that cannot keeps only its first channel:
// an extra one would still be waiting out its reconnect backoff when the backend is back, and
// fail the calls that landed on it.
bool Usable(ConnectionSet& set) {
  if (Connected(set)) return true;
  set.Trim(SteadyNanos(), 0);
  return false;
}

}  // namespace

// A skipped address uses up its turn, so the calls spread evenly over the connected ones.
std::shared_ptr<SharedChannel> AddressRing::Pick() {
  size_t first = NextTurn();
  if (Usable(*sets[first])) return sets[first]->Pick();
  for (size_t tried = 1; tried < sets.size(); ++tried) {
    size_t index = NextTurn();
    if (Usable(*sets[index])) return sets[index]->Pick();
  }
  return sets[first]->Pick();
}

void ConnectionSet::Trim(int64_t now, int64_t idleNanos) {
  std::vector<std::shared_ptr<SharedChannel>> closed;  // released after the lock
  std::lock_guard lock(mu);
  for (size_t i = 1; i < slots.size(); ++i) {
    if (slots[i] && slots[i]->inFlight.load(std::memory_order_relaxed) == 0 &&
        now - slots[i]->lastDone.load(std::memory_order_relaxed) >= idleNanos) {
      closed.push_back(std::move(slots[i]));
    }
  }
}

namespace {

// One thread for the process, started when a set first opens a second channel: closes extra
// channels that have gone idle. A channel with calls in flight lives on in its calls.
void StartTrimmer() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::vector<std::shared_ptr<ConnectionSet>> live;
        {
          channelRegistry& registry = Registry();
          std::lock_guard lock(registry.mu);
          for (auto& [key, weak] : registry.channels) {
            if (auto set = weak.lock()) live.push_back(std::move(set));
          }
        }
        int64_t now = SteadyNanos();
        for (auto& set : live) set->Trim(now, kExtraIdleNanos);
      }
    }).detach();
  });
}

}  // namespace

namespace {

// The limit follows the address; a secured set is an entry of its own: its settings,
// NUL-separated, follow them.
std::string ConnectionSetKey(const std::string& address, size_t limit,
                             const ChannelSecurity& security) {
  std::string key = address + "#" + std::to_string(limit);
  if (!security.UsesTLS()) return key;
  for (const std::string* part : {&security.RootCertificates, &security.CertificateChain,
                                  &security.PrivateKey, &security.ServerName}) {
    key += '\0';
    key += *part;
  }
  return key;
}

}  // namespace

std::shared_ptr<ConnectionSet> AcquireConnectionSet(const std::string& address, int connections,
                                                    const ChannelSecurity& security) {
  size_t limit = static_cast<size_t>(std::max(connections, 1));
  std::string key = ConnectionSetKey(address, limit, security);
  channelRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  std::weak_ptr<ConnectionSet>& slot = registry.channels[key];
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<ConnectionSet>();
  fresh->key = key;
  fresh->address = address;
  fresh->security = security;
  fresh->slots.resize(limit);
  fresh->slots[0] = OpenSharedChannel(address, security, 0);
  slot = fresh;
  return fresh;
}

size_t LiveChannelCount() {
  channelRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  return registry.channels.size();
}

errors::Result<pool::grpc::ConnectionPtr> Dial(const std::string& address, int connections,
                                               const ChannelSecurity& security) {
  if (address.empty()) return {nullptr, errors::New("backend address is empty")};
  return {std::make_shared<backendConnection>(
              AcquireConnectionSet(address, connections, security)),
          {}};
}

errors::Result<pool::grpc::ConnectionCreator> NewDialer(std::vector<std::string> addresses,
                                                        int connections,
                                                        const ChannelSecurity& security) {
  if (addresses.empty()) return {nullptr, errors::New("no backend address")};
  for (const std::string& address : addresses) {
    if (address.empty()) return {nullptr, errors::New("backend address is empty")};
  }
  if (addresses.size() == 1) {
    std::string address = std::move(addresses.front());
    return {[address, connections, security] { return Dial(address, connections, security); },
            {}};
  }
  auto ring = std::make_shared<AddressRing>();
  for (const std::string& address : addresses) {
    ring->sets.push_back(AcquireConnectionSet(address, connections, security));
  }
  return {[ring]() -> errors::Result<pool::grpc::ConnectionPtr> {
            return {std::make_shared<backendConnection>(ring), {}};
          },
          {}};
}

errors::Result<pool::Client> NewClient(pool::grpc::ConnectionPtr connection) {
  auto backendConn = std::dynamic_pointer_cast<backendConnection>(connection);
  if (!backendConn) return {nullptr, errors::New("not a backend connection")};
  std::shared_ptr<KolvantaApiServerClient> client =
      std::make_shared<kolvantaApiServerClient>(std::move(backendConn));
  return {std::move(client), {}};
}

KolvantaApiServerClient* ClientOf(const pool::Client& client) {
  return static_cast<KolvantaApiServerClient*>(client.get());
}

bool WatchConnection(const pool::grpc::ConnectionPtr& connection, bool ready,
                     std::chrono::milliseconds wait) {
  auto* backendConn = dynamic_cast<backendConnection*>(connection.get());
  std::shared_ptr<SharedChannel> channel = backendConn ? backendConn->FirstChannel() : nullptr;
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

}  // namespace backend
