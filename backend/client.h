// The backend client: one unary "exec" call per Exec, completed asynchronously, and the
// constructors the relay hands to the pool. No gRPC header is needed to use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/channel_security.h"
#include "backend/status.h"
#include "errors/error.h"
#include "pool/grpc/pool.h"
#include "server_grpc.pb.h"

namespace backend {

// Runs exactly once per Exec with the answer (empty unless the status is OK) and the status.
// It runs on a gRPC thread (or before Exec returns, when the connection is already closed) and
// must neither block nor throw: hand the result to its owner.
using ExecCallback = std::function<void(ServerOutput, Status)>;

// Metadata of a call: lower-case keys, values of visible ASCII and spaces only.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// What one call carries besides its input. The default is the plain call: no deadline, no
// metadata, nothing to cancel it with.
struct CallOptions {
  // The call fails DeadlineExceeded when it has not answered this long after Exec; 0: never.
  std::chrono::seconds Timeout{0};
  // Sent with the call, in order; read during Exec only.
  const Metadata* Headers = nullptr;
  // When set, Exec leaves here a function that cancels the call while it is in flight (the
  // backend sees the cancellation, the call ends Canceled); safe from any thread, and harmless
  // once the call has ended. Costs an allocation per call.
  std::function<void()>* Cancel = nullptr;
};

class KolvantaApiServerClient {
 public:
  virtual ~KolvantaApiServerClient() = default;
  KolvantaApiServerClient() = default;
  KolvantaApiServerClient(const KolvantaApiServerClient&) = delete;
  KolvantaApiServerClient& operator=(const KolvantaApiServerClient&) = delete;

  // Calls "/KolvantaApiServer/exec" with `input`, fail-fast, with what `options` adds. Never
  // blocks; the call keeps everything it needs alive until `done` has run.
  virtual void Exec(const CallOptions& options, ServerInput input, ExecCallback done) = 0;

  // The plain call.
  void Exec(ServerInput input, ExecCallback done) {
    Exec(CallOptions{}, std::move(input), std::move(done));
  }
};

// Opens a backend connection to `address` ("host:port"), secured as `security` says. Returns at
// once: connecting, and reconnecting after failures with gRPC's standard backoff, happen in the
// background. Connections to one address with the same security share a set of up to
// `connections` multiplexed channels (below 1 counts as 1), each its own TCP connection and each
// secured as `security` says: a call goes to the channel with the fewest calls in flight, the
// first of equals, and a further channel is opened only when every open one has a call in
// flight; a channel beyond the first is closed again after a second without calls. The set is
// closed when the last connection is closed.
// Fails only for an empty address.
errors::Result<pool::grpc::ConnectionPtr> Dial(const std::string& address, int connections = 1,
                                               const ChannelSecurity& security = {});

// The ConnectionCreator for several backend addresses ("host:port" each, as Dial takes them; one
// address gives Dial's connections). Each address has its own set of channels as Dial describes,
// all secured as `security` says, opened here and kept while the creator or a connection it made
// lives. Every call, wherever it comes from, takes the next address in turn, skipping an address
// whose first channel is not connected (connecting is started again for it, and its idle extra
// channels are closed) while another one is; so a backend that is down gets calls only until its
// connection is known to have failed, and again once it reconnects. When no address is connected
// the call goes to the one whose turn it is, where it waits for a connection attempt under way
// or fails at once with Unavailable.
// A pool client still stays on the connection it was made on, but that connection spans every
// address: sequential calls go round the addresses, which is the point, instead of staying on one
// channel; on each address they use only its first channel, so sequential work opens no extra
// channel anywhere.
// Fails for an empty list or an empty address.
errors::Result<pool::grpc::ConnectionCreator> NewDialer(std::vector<std::string> addresses,
                                                        int connections = 1,
                                                        const ChannelSecurity& security = {});

// Wraps a connection made by Dial into a client (the pool's ClientCreator). The client does not
// own the connection; the pool closes it. Fails only for a connection that neither Dial nor a
// NewDialer creator made.
errors::Result<pool::Client> NewClient(pool::grpc::ConnectionPtr connection);

// The client behind a pool value made by NewClient (any other value is a contract violation).
KolvantaApiServerClient* ClientOf(const pool::Client& client);

// Waits until it is no longer `ready` whether calls on a connection made by Dial go out at
// once (the first channel of its set is ready), or until `wait` has passed, asking an idle channel to connect;
// returns whether it is ready then. Blocks: for a thread of the caller's own, never an I/O
// thread. False for a closed connection or one Dial did not make.
bool WatchConnection(const pool::grpc::ConnectionPtr& connection, bool ready,
                     std::chrono::milliseconds wait);

// Once per process, before any other thread starts: process-wide settings of the gRPC and
// Abseil runtime, and gRPC's log lines routed through the line logger (below ERROR dropped
// unless KOLVANTA_GRPC_LOG=1).
void InitRuntime();

}  // namespace backend
