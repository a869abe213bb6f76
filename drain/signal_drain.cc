#include "drain/signal_drain.h"

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "logging/log.h"

namespace drain {
namespace {

namespace asio = netio::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the drain looks whether clients are left; the registry has no way to tell.
constexpr auto kPollInterval = 20ms;
// What the clients closed at the timeout get to finish their closing handshake: a peer that
// does not answer is cut off by its connection after a second.
constexpr auto kCloseGrace = 1100ms;

class signalDrain final : public Drain {
 public:
  signalDrain(asio::io_context& context, std::chrono::milliseconds timeout, DrainSteps steps)
      : timeout_(timeout),
        steps_(std::move(steps)),
        signals_(context, SIGTERM, SIGINT),
        poll_(context) {
    awaitSignal();
  }

  bool Started() const override { return started_.load(); }

  void Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait(lock, [this] { return done_; });
  }

 private:
  void awaitSignal() {
    signals_.async_wait([this](error_code ec, int signal) {
      if (!ec) onSignal(signal);
    });
  }

  void onSignal(int signal) {
    if (started_.exchange(true)) {
      // The operator insists: end as if nothing handled the signal.
      std::signal(signal, SIG_DFL);
      std::raise(signal);
      return;
    }
    awaitSignal();
    logging::Printf("Drain started: %zu clients", steps_.Remaining());
    deadline_ = Clock::now() + timeout_;
    steps_.StopAccepting();
    steps_.LetClientsGo();
    check();
  }

  void check() {
    const size_t remaining = steps_.Remaining();
    if (remaining == 0) return end();
    if (Clock::now() >= deadline_) {
      if (closedAtTimeout_ != 0) return end();
      closedAtTimeout_ = remaining;
      steps_.CloseRemaining();
      deadline_ = Clock::now() + kCloseGrace;
    }
    poll_.expires_after(kPollInterval);
    poll_.async_wait([this](error_code ec) {
      if (!ec) check();
    });
  }

  void end() {
    if (closedAtTimeout_ == 0) {
      logging::Print("Drain finished");
    } else {
      logging::Printf("Drain finished: %zu clients closed at the timeout", closedAtTimeout_);
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    ended_.notify_all();
  }

  const std::chrono::milliseconds timeout_;
  const DrainSteps steps_;
  asio::signal_set signals_;
  asio::steady_timer poll_;
  std::atomic<bool> started_{false};
  // On the context's thread only.
  Clock::time_point deadline_{};
  size_t closedAtTimeout_ = 0;

  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false;
};

}  // namespace

DrainPtr New(asio::io_context& context, std::chrono::milliseconds timeout, DrainSteps steps) {
  return std::make_unique<signalDrain>(context, timeout, std::move(steps));
}

}  // namespace drain
