// How a client's reading loop ended, as its end is counted and told to its error listeners.
#pragma once

#include <memory>
#include <utility>

#include "websocket/connection.h"

namespace server {

// The close code a client's end is counted under: the peer's close frame's, else ours, else 1006
// for a stream that ended without either.
inline int DisconnectCode(const websocket::ReadResult& read) {
  if (read.Close) return read.Close->Code;
  return read.SentClose != 0 ? read.SentClose : websocket::CloseAbnormalClosure;
}

// How a reading loop ended: the close failure its error listeners hear of, and the close code the
// end is counted under (1006 for a loop that ended without a failed read).
struct ReadingEnd {
  std::shared_ptr<const websocket::CloseError> closeFailure;
  int disconnectCode = websocket::CloseAbnormalClosure;

  // The loop ends with the failed read `read`.
  void From(websocket::ReadResult& read) {
    disconnectCode = DisconnectCode(read);
    closeFailure = std::move(read.Close);
  }
};

}  // namespace server
