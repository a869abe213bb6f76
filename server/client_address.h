// Who a connection's client is when proxies stand in front of the gateway: the TCP peer, or,
// when that peer is a trusted proxy, the address the proxies name in X-Forwarded-For. The one
// address the per-address limit counts, x-peer-address carries and log lines name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"
#include "http/exchange.h"
#include "netio/asio.h"

namespace server {

// Addresses and CIDR blocks, IPv4 and IPv6 ("10.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"). An
// IPv4 address on an IPv6 socket is matched as IPv4. Immutable once parsed, so safe to use from
// many threads at once.
class TrustedProxies {
 public:
  // Every entry of `entries`, or the failure of the first one that is malformed, which names the
  // entry and what is wrong with it.
  static errors::Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  bool Contains(const netio::asio::ip::address& address) const;
  bool Empty() const { return blocks_.empty(); }

 private:
  struct Block {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4, the bits past the prefix cleared
    int prefix = 0;                   // bits that must match
  };

  std::vector<Block> blocks_;
};

struct ClientAddress {
  netio::asio::ip::address address;
  // The TCP peer's port; 0 when the address came from X-Forwarded-For, which carries none.
  uint16_t port = 0;
  bool forwarded = false;

  // The address alone, IPv4 as IPv4 even on an IPv6 socket: what connections are counted under.
  std::string Key() const;
  // "ip:port" (IPv6 in brackets) for the TCP peer; the address alone when forwarded.
  std::string Text() const;
};

// "ip:port" of a TCP peer, IPv6 in brackets, IPv4 as IPv4 even on an IPv6 socket.
std::string PeerText(const netio::asio::ip::tcp::endpoint& peer);

// The TCP peer, unless it is one of `proxies`: then the right-most address of the request's
// X-Forwarded-For (its field lines taken in order as one list) that is not one of them, or the
// left-most when all are. An entry that is not an address ends the walk at the address right of
// it, since nothing beyond it can be trusted; so does the peer's own address without the field.
ClientAddress FindClientAddress(const http::Request& request,
                                const netio::asio::ip::tcp::endpoint& peer,
                                const TrustedProxies& proxies);

}  // namespace server
