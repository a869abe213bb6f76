// The contract between the WebSocket server and a protocol: one handler object per protocol
// name, shared by every client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/error_reply.h"

namespace protocol {

// Delivers a handler's answer: the raw JSON text of one value (no bytes stands for null), or an
// Error, in which case the result is not used.
using HandleCallback = std::function<void(std::string result, std::optional<Error> error)>;

class Handler {
 public:
  virtual ~Handler() = default;
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers one message. `body` is the raw JSON text of the envelope's body, never empty.
  // `done` must be called exactly once, from any thread, possibly before Handle returns; the
  // caller does nothing on that thread but hand the answer back to its own executor. Calls for
  // one client come one at a time in message order; calls for different clients overlap, so an
  // implementation must be safe for concurrent calls.
  virtual void Handle(std::string body, HandleCallback done) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace protocol
