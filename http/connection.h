// Serving one accepted TCP connection: requests in order, until the peer or the server closes it
// or a handler takes it over.
#pragma once

#include "http/limits.h"
#include "http/serve_mux.h"

namespace http {

// Switches on TCP keep-alive (first probe and interval 3 minutes) and TCP_NODELAY.
void ConfigureAccepted(netio::asio::ip::tcp::socket& socket);

// Runs on the socket's executor for the connection's whole life. Never throws: a failure inside
// a handler is logged and ends this connection only. `mux` must outlive the connection. `slot`
// stays with the connection, also when a handler takes it over. Of `limits`, HeaderTimeout and
// RefuseBodies apply here (see Limits).
netio::asio::awaitable<void> ServeConnection(netio::asio::ip::tcp::socket socket,
                                             const ServeMux& mux, ConnectionSlot slot = {},
                                             Limits limits = {});

// Answers "503 Service Unavailable" with Retry-After: 1 and the body "too many connections",
// without reading a request, and closes. Runs on the socket's executor; never throws.
netio::asio::awaitable<void> RefuseConnection(netio::asio::ip::tcp::socket socket);

// Completion for co_spawn of a connection: logs what escaped the coroutine, if anything.
void ConnectionBackstop(std::exception_ptr failure);

}  // namespace http
