// The WebSocket connection on top of a TCP socket taken over from the HTTP server, once the
// opening handshake has been answered.
#pragma once

#include "netio/asio.h"
#include "websocket/connection.h"

namespace websocket {

// A connection over `socket`, which has just sent the 101 answer; it runs on the socket's
// executor.
ConnectionPtr NewConnection(netio::asio::ip::tcp::socket socket);

}  // namespace websocket
