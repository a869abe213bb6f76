// The backend client: one unary "exec" call per Exec, completed asynchronously, made on a
// backend connection (backend/connection.h). No gRPC header is needed to use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/channel_security.h"
#include "backend/connection.h"
#include "backend/status.h"
#include "errors/error.h"
#include "server_grpc.pb.h"

namespace backend {

// Runs exactly once per Exec with the answer (empty unless the status is OK) and the status.
// It runs on the thread of the call's completion queue (backend/completion_queues.h), which ends
// every call started on the same thread as this one (or before Exec returns, when the connection
// is already closed), and must neither block nor throw: hand the result to its owner, or finish
// it there when that never waits.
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

// Wraps a backend connection into a client (the pool's ClientCreator). The client does not own
// the connection; the pool closes it. Fails only for a null connection.
errors::Result<std::shared_ptr<KolvantaApiServerClient>> NewClient(ConnectionPtr connection);

// Once per process, before any other thread starts: process-wide settings of the gRPC and
// Abseil runtime, and gRPC's log lines routed through the line logger (below ERROR dropped
// unless KOLVANTA_GRPC_LOG=1).
void InitRuntime();

}  // namespace backend
