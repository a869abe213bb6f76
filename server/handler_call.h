// Handing one message's body to its protocol handler, the same way for both reading loops.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "netio/backstop.h"
#include "protocol/handler.h"

namespace server {

// What a handler came to.
struct Outcome {
  std::string result;
  std::optional<protocol::Error> error;
  // The handler threw instead of answering.
  bool raised = false;
};

// Hands `body` to `handler` and gives `complete` what it came to: its answer, from whichever
// thread gives it, or a raised outcome when it throws. A handler may answer more than once;
// keeping only the first is the caller's.
template <typename Complete>
void HandleWith(protocol::Handler& handler, std::string body, const protocol::Call& call,
                Complete complete) {
  try {
    handler.HandleCall(std::move(body), call,
                       [complete](std::string result, std::optional<protocol::Error> error) {
                         complete(Outcome{std::move(result), std::move(error), false});
                       });
  } catch (...) {
    netio::LogFailure("", std::current_exception());
    complete(Outcome{{}, std::nullopt, true});
  }
}

}  // namespace server
