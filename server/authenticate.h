// Who may connect: a check of the handshake's credentials after every other condition has been
// met, made by a part outside the server, and the 401 answer to a refused one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "http/exchange.h"

namespace server {

struct AuthRefusal {
  // One line, without its newline: the body of the answer.
  std::string Reason;
  // The WWW-Authenticate value.
  std::string Challenge;
};

// Lets a handshake in (none) or refuses it. When it lets one in it may add fields to `request`,
// the copy the client keeps for its lifetime (and that its protocol handlers see), and must take
// out any the peer sent under those names. Called from many threads at once.
using OnAuthenticateHook = std::function<std::optional<AuthRefusal>(http::Request& request)>;

// Fills `response` with the 401 answer of `refusal`.
void WriteAuthRefusal(http::Response& response, unsigned version, const AuthRefusal& refusal);

}  // namespace server
