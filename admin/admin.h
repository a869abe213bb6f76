// The admin listener: metrics, liveness and readiness on a port of its own, apart from the
// routes of the main listener.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/client.h"
#include "errors/error.h"
#include "http/serve_mux.h"
#include "netio/asio.h"
#include "netio/io_pool.h"

namespace admin {

// Whether the service takes calls now.
class Readiness {
 public:
  virtual ~Readiness() = default;
  Readiness() = default;
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Empty when ready, else the one-line reason ("draining", "backend unavailable"). Runs on the
  // caller's executor and may wait there a short, bounded time; never blocks the thread.
  virtual netio::asio::awaitable<std::string> Check() = 0;
  // From now on Check answers "draining". Safe from any thread.
  virtual void SetDraining() = 0;
};

using ReadinessPtr = std::shared_ptr<Readiness>;

// Ready while a connection to any of the backends at `addresses` ("host:port" each), secured as
// `security` says, is ready, or one becomes ready within `connectWait` when none is; never ready
// without addresses. Each backend is followed on a thread of its own.
ReadinessPtr NewBackendReadiness(const std::vector<std::string>& addresses,
                                 const backend::ChannelSecurity& security = {},
                                 std::chrono::milliseconds connectWait = std::chrono::seconds(1));

// GET /metrics (the gateway's metrics), GET /healthz ("ok"), GET /readyz ("ready", or 503 and
// the reason); any other path is the standard 404.
std::unique_ptr<http::ServeMux> NewServeMux(ReadinessPtr readiness);

// Listens on `address` at once (so a bad address fails here), then accepts on a thread of its
// own and serves the admin routes on `pool` for the rest of the process. Limits of its own hold
// there: 5 s for a whole request, 32 connections at once, no request bodies.
errors::Error Start(const std::string& address, netio::IoPool& pool, ReadinessPtr readiness);

}  // namespace admin
