// The backend client: one unary "exec" call per Exec, completed asynchronously, and the
// constructors the relay hands to the pool. No gRPC header is needed to use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// How the backend connection is secured; all empty: plain-text HTTP/2.
struct ChannelSecurity {
  // PEM roots the backend's certificate is verified against; set, the connection uses TLS.
  std::string RootCertificates;
  // A client certificate chain and its key, both PEM, for a backend that asks for one.
  std::string CertificateChain;
  std::string PrivateKey;
  // The name the backend's certificate must carry, when it is not the address's host.
  std::string ServerName;

  bool UsesTLS() const { return !RootCertificates.empty(); }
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
// background. Connections to one address with the same security share one multiplexed
// channel, which is closed when the last of them is closed. Fails only for an empty address.
errors::Result<pool::grpc::ConnectionPtr> Dial(const std::string& address,
                                               const ChannelSecurity& security = {});

// Wraps a connection made by Dial into a client (the pool's ClientCreator). The client does not
// own the connection; the pool closes it. Fails only for a connection Dial did not make.
errors::Result<pool::Client> NewClient(pool::grpc::ConnectionPtr connection);

// The client behind a pool value made by NewClient (any other value is a contract violation).
KolvantaApiServerClient* ClientOf(const pool::Client& client);

// Waits until it is no longer `ready` whether calls on a connection made by Dial go out at
// once (its channel is ready), or until `wait` has passed, asking an idle channel to connect;
// returns whether it is ready then. Blocks: for a thread of the caller's own, never an I/O
// thread. False for a closed connection or one Dial did not make.
bool WatchConnection(const pool::grpc::ConnectionPtr& connection, bool ready,
                     std::chrono::milliseconds wait);

// Once per process, before any other thread starts: process-wide settings of the gRPC and
// Abseil runtime, and gRPC's log lines routed through the line logger (below ERROR dropped
// unless KOLVANTA_GRPC_LOG=1).
void InitRuntime();

}  // namespace backend
