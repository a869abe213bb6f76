// Key rotation: SIGHUP has the token check read its key files again, without touching open
// connections.
#pragma once

#include "auth/authenticator.h"
#include "netio/asio.h"

namespace kolvanta {

// From now on SIGHUP is handled on `context`, which must be running: each one reads both key
// files again on a thread of its own (the I/O threads never wait on a file), and the new keys
// check every handshake from then on. A file that fails keeps the keys in use and logs one line
// naming its setting. `context` must live as long as the process.
void RotateKeysOnHangUp(netio::asio::io_context& context, auth::AuthenticatorPtr authenticator);

}  // namespace kolvanta
