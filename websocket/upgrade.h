// The last step of the opening handshake: the 101 answer and the WebSocket connection after it.
#pragma once

#include <string_view>

#include "errors/error.h"
#include "http/exchange.h"
#include "netio/asio.h"
#include "websocket/connection.h"

namespace websocket {

// The value of Sec-WebSocket-Accept for a request's Sec-WebSocket-Key. Public for tests.
std::string AcceptKey(std::string_view key);

// Answers the opening handshake with exactly "HTTP/1.1 101 Switching Protocols" and the
// Upgrade, Connection and Sec-WebSocket-Accept headers, then opens the connection. When the peer
// sent bytes before the answer, or the answer cannot be written, the stream is closed with
// nothing (more) written and the failure returned.
netio::asio::awaitable<errors::Result<ConnectionPtr>> Upgrade(http::Stream stream,
                                                              std::string_view key);

}  // namespace websocket
