/*
 * Decides whether a handshake's Host is on a configured list. Parse and Check both pass their text
 * through Split, so entries and requests are validated and lower-cased by the same rules and can
 * be compared as plain strings. A Host that Split refuses matches no entry.
 */
#include "server/allowed_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "ascii/ascii.h"
#include "netio/host_port.h"

namespace server {
namespace {

struct Parts {
  std::string host;  // lower case, IPv6 with its brackets
  std::string port;
};

bool ValidName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!ascii::IsAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the reason it is none of them otherwise.
std::optional<Parts> Split(std::string_view text, const char*& fault) {
  auto [parts, splitFault] = netio::SplitHostPort(text);
  if (splitFault != netio::HostPortFault::kNone) {
    fault = "is not a host with an optional :port (an IPv6 address in brackets)";
    return std::nullopt;
  }
  Parts out;
  if (parts.bracketed) {
    in6_addr address;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string inside(parts.host);
    if (inet_pton(AF_INET6, inside.c_str(), &address) != 1) {
      fault = "has no IPv6 address inside its brackets";
      return std::nullopt;
    }
    // Only letter case is evened out, not the address's spelling: "[::1]" and "[0:0:0:0:0:0:0:1]"
    // are different hosts here.
    out.host = "[" + ascii::Lower(parts.host) + "]";
  } else {
    if (!ValidName(parts.host)) {
      fault = "has a host with a character no host name or address has";
      return std::nullopt;
    }
    out.host = ascii::Lower(parts.host);
  }
  if (parts.hasPort && !netio::IsPortNumber(parts.port)) {
    fault = "has a port that is not a number from 0 to 65535";
    return std::nullopt;
  }
  // Stays empty when the text has no port. The digits are kept as text, so "080" does not equal
  // "80".
  out.port = std::string(parts.port);
  return out;
}

}  // namespace

errors::Result<AllowedHosts> AllowedHosts::Parse(const std::vector<std::string>& entries) {
  AllowedHosts list;
  for (const std::string& entry : entries) {
    const char* fault = nullptr;
    std::optional<Parts> parts = Split(entry, fault);
    // One malformed entry fails the whole list; the entries before it are not returned.
    if (!parts) return {AllowedHosts(), errors::New("\"" + entry + "\" " + fault)};
    list.entries_.push_back({std::move(parts->host), std::move(parts->port)});
  }
  return {std::move(list), {}};
}

bool AllowedHosts::Check(const http::Request& request) const {
  auto [first, last] = request.equal_range(boost::beast::http::field::host);
  if (first == last) return false;
  const char* fault = nullptr;
  std::optional<Parts> host = Split(first->value(), fault);
  if (!host) return false;
  for (const Entry& entry : entries_) {
    // The entry "gate:8080" accepts "GATE:8080" but not a bare "gate", whose empty port differs;
    // the entry "gate" accepts both.
    if (entry.host == host->host && (entry.port.empty() || entry.port == host->port)) return true;
  }
  return false;
}

}  // namespace server
