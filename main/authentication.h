// The token check of the handshake as the server's hook: a refusal becomes a 401 with its
// challenge; an accepted token's identity goes into the request the client keeps, where the
// relay finds it for every backend call, and its expiry goes to the client.
#pragma once

#include <chrono>

#include "auth/authenticator.h"
#include "server/authenticate.h"

namespace kolvanta {

server::OnAuthenticateHook AuthenticateHook(auth::AuthenticatorPtr authenticator);

// The time `seconds` since the epoch (a token's expiry) stands for on the system clock; the
// clock's last time for one beyond its range.
std::chrono::system_clock::time_point ExpiryTime(double seconds);

}  // namespace kolvanta
