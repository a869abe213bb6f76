// An allow-list of WebSocket origins, for deployments whose pages are served from origins other
// than the gateway's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "http/exchange.h"

namespace server {

// Entries are "scheme://host" or "scheme://host:port", "*" for any origin, or
// "scheme://*.domain[:port]" for every host below `domain` (not `domain` itself). Scheme and
// host compare without regard to letter case, the port as written: no default port is added on
// either side. Immutable once parsed, so safe to use from many threads at once.
class AllowedOrigins {
 public:
  // Every entry of `entries` that is well formed, and the failure of the first one that is not,
  // which names the entry and what is wrong with it.
  static errors::Result<AllowedOrigins> Parse(const std::vector<std::string>& entries);

  // True when `origin`, an Origin field's value, is on the list. Public for tests.
  bool Allows(std::string_view origin) const;
  // The handshake check: true without an Origin field, else Allows of the first one.
  bool Check(const http::Request& request) const;

 private:
  struct Entry {
    bool any = false;
    // The host is a suffix: "*.example.com" stands as ".example.com".
    bool subdomains = false;
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::string port;    // as written; empty when none is
  };

  std::vector<Entry> entries_;
};

}  // namespace server
