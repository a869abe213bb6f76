#include <thread>

#include "admin/admin.h"
#include "http/listener.h"
#include "logging/log.h"

namespace admin {

errors::Error Start(const std::string& address, netio::IoPool& pool, ReadinessPtr readiness) {
  auto [listener, err] = http::Listen(address);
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
