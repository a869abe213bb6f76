// The status line and header fields this server writes before a handler's body.
#pragma once

#include <string>
#include <string_view>

#include "http/exchange.h"

namespace http {

// What the head says about the connection after this answer.
enum class Persistence {
  kKeepAlive,    // HTTP/1.1 default: nothing to say
  kKeepAlive10,  // HTTP/1.0 peer that asked to keep the connection: "Connection: keep-alive"
  kClose,        // HTTP/1.1 peer: "Connection: close"
  kClose10,      // HTTP/1.0 peer: closing is its default, nothing to say
};

// True when an answer with `status` to a request of `method` carries no body on the wire.
bool BodyOmitted(unsigned status, beast::http::verb method);

// Appends the head of `response` to `out`: the status line in the request's version, the
// handler's fields in the order set (less Connection, Content-Length and Transfer-Encoding, which
// are the server's), then Connection, Date unless the handler set one, and Content-Length from the
// body.
void AppendHead(const Response& response, unsigned requestVersion, beast::http::verb method,
                Persistence persistence, std::string& out);

}  // namespace http
