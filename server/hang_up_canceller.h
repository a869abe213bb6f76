// Cancels a client's calls in flight when its connection ends under them, so that a backend
// stops working for a peer that has left. One per client, used on the client's executor only;
// it costs nothing until a call leaves a cancel hook.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/handler.h"
#include "websocket/connection.h"

namespace server {

class HangUpCanceller {
 public:
  // `conn` must outlive the canceller, and every InFlight must be answered before it goes.
  explicit HangUpCanceller(websocket::Connection& conn) : conn_(conn) {}
  HangUpCanceller(const HangUpCanceller&) = delete;
  HangUpCanceller& operator=(const HangUpCanceller&) = delete;

  // A call is in flight with the hook its handler left (moved from); the connection is watched
  // while any such call is. Returns the ticket to hand to Answered: 0 for an empty hook.
  uint64_t InFlight(protocol::CancelHook& hook);

  // The call of `ticket` has answered. False when it was cancelled because the connection
  // ended: then its answer must not be written.
  bool Answered(uint64_t ticket);

  // The connection has ended (seen by the watch, or by a reader that reads while calls are in
  // flight): every call in flight, and every call that starts afterwards, is cancelled.
  void Ended();

 private:
  struct pending {
    uint64_t ticket;
    protocol::CancelHook hook;  // empty once run
  };

  void watch();

  websocket::Connection& conn_;
  std::vector<pending> calls_;
  uint64_t lastTicket_ = 0;
  // The connection was seen ending; calls that start afterwards are cancelled at once.
  bool ended_ = false;
};

}  // namespace server
