// The contract between the WebSocket server and a protocol: one handler object per protocol
// name, shared by every client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/error_reply.h"

namespace protocol {

// Delivers a handler's answer: the raw JSON text of one value (no bytes stands for null), or an
// Error, in which case the result is not used.
using HandleCallback = std::function<void(std::string result, std::optional<Error> error)>;

// What a handler may know of the client whose messages it answers. Used on the client's
// executor, during Attach only.
class Caller {
 public:
  virtual ~Caller() = default;

  // The client's identifier.
  virtual const std::string& ID() const = 0;
  // The TCP peer as "ip:port", an IPv6 address in brackets.
  virtual const std::string& PeerAddress() const = 0;
  // Calls `visit` with the value of each field line of the upgrade request named `name` (in any
  // letter case), as received and in the order received.
  virtual void VisitHeader(std::string_view name,
                           const std::function<void(std::string_view value)>& visit) const = 0;
};

// What a handler keeps of one client, made by Attach and held by the client.
class ClientState {
 public:
  virtual ~ClientState() = default;
};
using ClientStatePtr = std::shared_ptr<const ClientState>;

// Cancels a call in flight; safe from any thread, harmless once the call has answered.
using CancelHook = std::function<void()>;

// What comes with one message besides its body. Valid during HandleCall only.
struct Call {
  // What Attach made for the client; null when it made nothing.
  const ClientState* State = nullptr;
  // Where the handler may leave a hook that cancels the call while it is in flight; null when
  // the caller cannot cancel calls. The caller runs a hook left there at most once, when its
  // connection ends before the answer, and then writes no reply; the handler still calls `done`.
  CancelHook* Cancel = nullptr;
};

class Handler {
 public:
  virtual ~Handler() = default;
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers one message. `body` is the raw JSON text of the envelope's body, never empty.
  // `done` must be called exactly once, from any thread, possibly before Handle returns; the
  // caller does nothing on that thread but hand the answer back to its own executor. Calls for
  // one client come one at a time in message order while the server's MaxInFlight is 1 (the
  // default); above 1, up to that many calls of one client overlap, started in message order and
  // answered in any order (the server writes the replies in message order). Calls for different
  // clients overlap, so an implementation must be safe for concurrent calls.
  virtual void Handle(std::string body, HandleCallback done) = 0;

  // On a client's executor before its first HandleCall with this handler (and again after the
  // client has turned to another handler in between): what the handler keeps for that client,
  // or null (the default) when nothing.
  virtual ClientStatePtr Attach(const Caller& caller) {
    (void)caller;
    return nullptr;
  }

  // The answer to a message that never reaches the handler because its client sends faster
  // than its rate allows. The default is the form of a call the backend refused for want of
  // resources; a protocol with error codes of its own says its own.
  virtual Error RateLimited() const {
    return Error{-32000, "rpc error: code = ResourceExhausted desc = rate limit exceeded",
                 R"({"code":8,"message":"rate limit exceeded"})"};
  }

  // Handle, with what the client adds to the message; the default has no use for it.
  virtual void HandleCall(std::string body, const Call& call, HandleCallback done) {
    (void)call;
    Handle(std::move(body), std::move(done));
  }
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace protocol
