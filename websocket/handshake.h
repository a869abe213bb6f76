// The conditions an HTTP request must meet to be upgraded to a WebSocket connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "metrics/gateway.h"

namespace websocket {

// False refuses the handshake on the grounds of its origin.
using OnCheckOriginHook = std::function<bool(const http::Request& request)>;
// False refuses the handshake on the grounds of its Host; empty accepts every Host.
using OnCheckHostHook = std::function<bool(const http::Request& request)>;

struct HandshakeFailure {
  // The status given to the error hook; the peer always gets 503.
  int Status = 0;
  std::string Reason;
  // The condition by its short name, for counting refusals.
  metrics::HandshakeRefusal Refusal = metrics::HandshakeRefusal::kOther;
};

// The first condition that `request` does not meet, or none.
std::optional<HandshakeFailure> CheckHandshake(const http::Request& request,
                                               const OnCheckOriginHook& checkOrigin,
                                               const OnCheckHostHook& checkHost = nullptr);

// Fills `response` with the 503 answer of a failed handshake.
void WriteHandshakeError(http::Response& response, unsigned version, std::string_view reason);

}  // namespace websocket
