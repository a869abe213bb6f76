// The token check of the handshake as the server's hook: a refusal becomes a 401 with its
// challenge; an accepted token's identity goes into the request the client keeps, where the
// relay finds it for every backend call.
#pragma once

#include "auth/authenticator.h"
#include "server/authenticate.h"

namespace kolvanta {

server::OnAuthenticateHook AuthenticateHook(auth::AuthenticatorPtr authenticator);

}  // namespace kolvanta
