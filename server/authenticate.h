// Who may connect: a check of the handshake's credentials after every other condition has been
// met, made by a part outside the server, and the 401 answer to a refused one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "http/exchange.h"

namespace server {

struct AuthRefusal {
  // One line, without its newline: the body of the answer.
  std::string Reason;
  // The WWW-Authenticate value.
  std::string Challenge;
};

// A handshake let in: when its credentials run out, the connection goes too (after the replies
// owed), unless the client moves that time with Client::ExpireTokenAt.
struct AuthAdmission {
  std::chrono::system_clock::time_point ExpiresAt = std::chrono::system_clock::time_point::max();
};

using AuthVerdict = std::variant<AuthAdmission, AuthRefusal>;

// Lets a handshake in or refuses it. When it lets one in it may add fields to `request`, the copy
// the client keeps for its lifetime (and that its protocol handlers see), and must take out any
// the peer sent under those names. Called from many threads at once.
using OnAuthenticateHook = std::function<AuthVerdict(http::Request& request)>;

// Fills `response` with the 401 answer of `refusal`.
void WriteAuthRefusal(http::Response& response, unsigned version, const AuthRefusal& refusal);

}  // namespace server
