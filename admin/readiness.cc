#include <atomic>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "backend/connection.h"

namespace admin {
namespace {

namespace asio = netio::asio;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 10ms;
constexpr auto kWatchInterval = 1000ms;

class backendReadiness final : public Readiness,
                               public std::enable_shared_from_this<backendReadiness> {
 public:
  backendReadiness(std::vector<backend::ConnectionPtr> connections,
                   std::chrono::milliseconds connectWait)
      : connections_(std::move(connections)), connectWait_(connectWait) {}

  // One watcher for each backend, since each wait blocks; they keep the readiness alive for the
  // rest of the process.
  void StartWatching() {
    for (const backend::ConnectionPtr& connection : connections_) {
      std::thread([self = shared_from_this(), connection] { self->watch(connection); }).detach();
    }
  }

  asio::awaitable<std::string> Check() override {
    std::string reason;
    if (!draining_.load() && !co_await backendReady()) reason = "backend unavailable";
    if (draining_.load()) reason = "draining";
    co_return reason;
  }

  void SetDraining() override { draining_.store(true); }

 private:
  // Keeps one backend connection connecting on a thread of its own, since gRPC's wait for a
  // state change blocks (and is what makes an idle connection connect).
  void watch(const backend::ConnectionPtr& connection) {
    bool ready = false;
    for (;;) {
      ready = backend::WatchConnection(connection, ready, kWatchInterval);
      if (!connection) std::this_thread::sleep_for(kWatchInterval);
    }
  }

  // Asks the channels themselves rather than what a watcher last saw, so that a backend that has
  // just gone is not reported ready while its watcher has yet to wake.
  bool anyBackendReady() const {
    for (const backend::ConnectionPtr& connection : connections_) {
      if (backend::ConnectionReady(connection)) return true;
    }
    return false;
  }

  // Ready now, or within the wait.
  asio::awaitable<bool> backendReady() {
    auto deadline = std::chrono::steady_clock::now() + connectWait_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!anyBackendReady()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(kPollInterval);
      boost::system::error_code ec;
      co_await timer.async_wait(netio::Redirect(ec));
    }
    co_return true;
  }

  // A connection of the readiness's own to each backend keeps a channel open for its watcher;
  // null for an address that could not be dialled.
  const std::vector<backend::ConnectionPtr> connections_;
  const std::chrono::milliseconds connectWait_;
  std::atomic<bool> draining_{false};
};

}  // namespace

ReadinessPtr NewBackendReadiness(const std::vector<std::string>& addresses,
                                 const backend::ChannelSecurity& security,
                                 std::chrono::milliseconds connectWait) {
  std::vector<backend::ConnectionPtr> connections;
  for (const std::string& address : addresses) {
    auto [connection, err] = backend::Dial(address, 1, security);
    connections.push_back(err ? nullptr : std::move(connection));
  }
  auto readiness = std::make_shared<backendReadiness>(std::move(connections), connectWait);
  readiness->StartWatching();
  return readiness;
}

}  // namespace admin
