// Graceful drain: on SIGTERM or SIGINT the service stops taking connections, lets each client go
// once its replies are written, and ends when none is left or the drain timeout has run out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "netio/asio.h"

namespace drain {

// What a drain does to the service. Each step runs on the drain's I/O thread and must not block.
struct DrainSteps {
  // Stops taking new connections and tells whoever asks that the service is draining.
  std::function<void()> StopAccepting;
  // Lets every client go as soon as no message of it is in flight, and every client that still
  // registers at once.
  std::function<void()> LetClientsGo;
  // Closes every client still there, messages in flight or not.
  std::function<void()> CloseRemaining;
  // How many clients are still there.
  std::function<size_t()> Remaining;
};

class Drain {
 public:
  virtual ~Drain() = default;
  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // True once a signal has started the drain. Safe from any thread.
  virtual bool Started() const = 0;
  // Blocks the calling thread, which must not be an I/O thread, until the drain has ended and
  // its line is logged.
  virtual void Wait() = 0;
};

using DrainPtr = std::unique_ptr<Drain>;

// From now on SIGTERM and SIGINT are handled on `context`, which must be running: the first one
// starts the drain, which ends once no client is left, or `timeout` later with the remaining
// clients closed (they get at most a second more to go); a second signal ends the process at
// once by the signal's default action. `context` and the steps' targets must outlive the drain.
DrainPtr New(netio::asio::io_context& context, std::chrono::milliseconds timeout, DrainSteps steps);

}  // namespace drain
