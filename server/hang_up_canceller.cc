#include "server/hang_up_canceller.h"

#include <algorithm>
#include <utility>

namespace server {

uint64_t HangUpCanceller::InFlight(protocol::CancelHook& hook) {
  if (!hook) return 0;
  const uint64_t ticket = ++lastTicket_;
  if (ended_) {
    std::exchange(hook, nullptr)();
    calls_.push_back({ticket, nullptr});
    return ticket;
  }
  calls_.push_back({ticket, std::exchange(hook, nullptr)});
  if (calls_.size() == 1) watch();
  return ticket;
}

bool HangUpCanceller::Answered(uint64_t ticket) {
  if (ticket == 0) return true;
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [ticket](const pending& call) { return call.ticket == ticket; });
  if (it == calls_.end()) return true;
  const bool cancelled = !it->hook;
  calls_.erase(it);
  if (calls_.empty() && !ended_) conn_.StopWatchingHangUp();
  return !cancelled;
}

// The watch lasts only while a call is in flight, and each InFlight is answered before the
// canceller goes, so the connection never calls back into a canceller that is gone.
void HangUpCanceller::watch() {
  conn_.WatchHangUp([this] { Ended(); });
}

void HangUpCanceller::Ended() {
  ended_ = true;
  for (pending& call : calls_) {
    if (call.hook) std::exchange(call.hook, nullptr)();
  }
}

}  // namespace server
