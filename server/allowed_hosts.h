// An allow-list of the names and addresses a handshake's Host may carry, against DNS rebinding:
// a page on a name that an attacker points at the gateway passes the same-origin rule, since its
// Origin and its Host then agree, but its Host is not a name the gateway is known by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "http/exchange.h"

namespace server {

// Entries are a host name, an IPv4 address or an IPv6 address in brackets, each with an optional
// ":port". Names compare without regard to letter case; an entry without a port matches any
// port, one with a port only that port as written. Immutable once parsed, so safe to use from
// many threads at once.
class AllowedHosts {
 public:
  // Every entry of `entries`, or the failure of the first one that is malformed, which names
  // the entry and what is wrong with it.
  static errors::Result<AllowedHosts> Parse(const std::vector<std::string>& entries);

  // The handshake check: false without a Host field, or when its first value is not on the list.
  bool Check(const http::Request& request) const;

 private:
  struct Entry {
    std::string host;  // lower case, IPv6 with its brackets
    std::string port;  // as written; empty for any
  };

  std::vector<Entry> entries_;
};

}  // namespace server
