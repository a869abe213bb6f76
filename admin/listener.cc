#include <thread>

#include "admin/admin.h"
#include "http/listener.h"
#include "logging/log.h"

namespace admin {
namespace {

using namespace std::chrono_literals;

// Limits of the admin port's own, with no setting: its peers are probes and scrapers, which send
// small bodiless requests on few connections, and none of them may take from the main port the
// descriptors and threads it serves clients with. A connection over the limit is answered 503
// "too many connections" and closed, as the main port does with limits.MaxConnections.
http::Limits AdminLimits() {
  http::Limits limits;
  limits.HeaderTimeout = 5s;
  limits.MaxConnections = 32;
  limits.RefuseBodies = true;
  return limits;
}

}  // namespace

errors::Error Start(const std::string& address, netio::IoPool& pool, ReadinessPtr readiness) {
  auto [listener, err] = http::Listen(address, AdminLimits());
  if (err) return err;
  // The routes and the listener live as long as the process: connections hold the routes.
  http::ServeMux* mux = NewServeMux(std::move(readiness)).release();
  std::thread([listener = std::move(listener), mux, &pool] {
    errors::Error stopped = listener->Serve(*mux, pool);
    logging::Print("admin: " + stopped.Text());
  }).detach();
  return {};
}

}  // namespace admin
