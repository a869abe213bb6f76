// The "auth" protocol, registered only while tokens are checked: a client hands in a fresh token
// before its own runs out, and its connection then lives until the new one's expiry.
#pragma once

#include "auth/authenticator.h"
#include "protocol/error_reply.h"
#include "protocol/handler.h"
#include "server/server.h"

namespace kolvanta {

// The code of a refused refresh; its message is the reason.
inline constexpr protocol::ErrorCode kRefreshRefused = -32001;

// Answers a body {"token": "<compact JWS>"} with {"result":"ok"} and moves the sending client's
// expiry to the token's, when the token passes every check of the handshake and has the subject
// the connection was let in with; otherwise with kRefreshRefused and the reason a handshake would
// be refused for ("no token" when the body has none), or "another subject", and the expiry
// stays. `server` is the one the handler is registered with.
protocol::HandlerPtr NewTokenRefreshHandler(auth::AuthenticatorPtr authenticator,
                                            server::Server& server);

}  // namespace kolvanta
