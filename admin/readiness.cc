#include <atomic>
#include <thread>

#include "admin/admin.h"
#include "backend/client.h"

namespace admin {
namespace {

namespace asio = netio::asio;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 10ms;
constexpr auto kWatchInterval = 1000ms;

class backendReadiness final : public Readiness,
                               public std::enable_shared_from_this<backendReadiness> {
 public:
  backendReadiness(backend::ConnectionPtr connection, std::chrono::milliseconds connectWait)
      : connection_(std::move(connection)), connectWait_(connectWait) {}

  // The watcher keeps the readiness alive for the rest of the process.
  void StartWatching() {
    std::thread([self = shared_from_this()] { self->watch(); }).detach();
  }

  asio::awaitable<std::string> Check() override {
    std::string reason;
    if (!draining_.load() && !co_await backendReady()) reason = "backend unavailable";
    if (draining_.load()) reason = "draining";
    co_return reason;
  }

  void SetDraining() override { draining_.store(true); }

 private:
  // Follows the backend connection's readiness on a thread of its own, since gRPC's wait for a
  // state change blocks (and is what makes an idle connection connect).
  void watch() {
    bool ready = false;
    for (;;) {
      ready = backend::WatchConnection(connection_, ready, kWatchInterval);
      backendReady_.store(ready);
      if (!connection_) std::this_thread::sleep_for(kWatchInterval);
    }
  }

  // Ready now, or within the wait.
  asio::awaitable<bool> backendReady() {
    auto deadline = std::chrono::steady_clock::now() + connectWait_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!backendReady_.load()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(kPollInterval);
      boost::system::error_code ec;
      co_await timer.async_wait(netio::Redirect(ec));
    }
    co_return true;
  }

  // A connection of the readiness's own keeps a channel to the backend open for the watcher.
  const backend::ConnectionPtr connection_;
  const std::chrono::milliseconds connectWait_;
  std::atomic<bool> backendReady_{false};
  std::atomic<bool> draining_{false};
};

}  // namespace

ReadinessPtr NewBackendReadiness(const std::string& address,
                                 const backend::ChannelSecurity& security,
                                 std::chrono::milliseconds connectWait) {
  auto [connection, err] = backend::Dial(address, 1, security);
  auto readiness =
      std::make_shared<backendReadiness>(err ? nullptr : std::move(connection), connectWait);
  readiness->StartWatching();
  return readiness;
}

}  // namespace admin
