// The backend client: one unary "exec" call per Exec, completed asynchronously, and the
// constructors the relay hands to the pool. No gRPC header is needed to use it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/status.h"
#include "errors/error.h"
#include "pool/grpc/pool.h"
#include "server_grpc.pb.h"

namespace backend {

// Runs exactly once per Exec with the answer (empty unless the status is OK) and the status.
// It runs on a gRPC thread (or before Exec returns, when the connection is already closed) and
// must neither block nor throw: hand the result to its owner.
using ExecCallback = std::function<void(ServerOutput, Status)>;

class KolvantaApiServerClient {
 public:
  virtual ~KolvantaApiServerClient() = default;
  KolvantaApiServerClient() = default;
  KolvantaApiServerClient(const KolvantaApiServerClient&) = delete;
  KolvantaApiServerClient& operator=(const KolvantaApiServerClient&) = delete;

  // Calls "/KolvantaApiServer/exec" with `input`: no deadline, no metadata, fail-fast. Never
  // blocks; the call keeps everything it needs alive until `done` has run.
  virtual void Exec(ServerInput input, ExecCallback done) = 0;
};

// Opens a backend connection to `address` ("host:port") without transport security. Returns at
// once: connecting, and reconnecting after failures with gRPC's standard backoff, happen in the
// background. Connections to one address share a set of up to `connections` multiplexed
// channels (below 1 counts as 1), each its own TCP connection: a call goes to the channel with
// the fewest calls in flight, the first of equals, and a further channel is opened only when
// every open one has a call in flight; a channel beyond the first is closed again after a second
// without calls. The set is closed when the last connection is closed.
// Fails only for an empty address.
errors::Result<pool::grpc::ConnectionPtr> Dial(const std::string& address, int connections = 1);

// Wraps a connection made by Dial into a client (the pool's ClientCreator). The client does not
// own the connection; the pool closes it. Fails only for a connection Dial did not make.
errors::Result<pool::Client> NewClient(pool::grpc::ConnectionPtr connection);

// The client behind a pool value made by NewClient (any other value is a contract violation).
KolvantaApiServerClient* ClientOf(const pool::Client& client);

// Once per process, before any other thread starts: process-wide settings of the gRPC and
// Abseil runtime, and gRPC's log lines routed through the line logger (below ERROR dropped
// unless KOLVANTA_GRPC_LOG=1).
void InitRuntime();

}  // namespace backend
