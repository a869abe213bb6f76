#include "backend/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "netio/host_port.h"

namespace backend {
namespace {

bool IsIPv4Literal(const std::string& host) {
  unsigned char buf[sizeof(in_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// The addresses `host` resolves to for TCP, each with `port`; empty when it does not resolve.
std::vector<std::string> Lookup(const std::string& host, std::string_view port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
      address = std::string(text) + ":" + std::string(port);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                sizeof text);
      address = "[" + std::string(text) + "]:" + std::string(port);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace

std::vector<std::string> ResolveAddresses(const std::vector<std::string>& hostPorts) {
  std::vector<std::string> out;
  for (const std::string& hostPort : hostPorts) {
    // A host in brackets is an IPv6 literal (or nothing that resolves). One without them is split
    // at its last colon even when it has more: an unbracketed IPv6 address with a port, as Ip
    // and Port make it ("::1:50051"), comes back from the lookup in brackets.
    const netio::HostPort parts = netio::SplitHostPort(hostPort).first;
    const std::string host(parts.host);
    std::vector<std::string> resolved;
    if (parts.hasPort && !parts.bracketed && !IsIPv4Literal(host)) {
      resolved = Lookup(host, parts.port);
    }
    if (resolved.empty()) resolved.push_back(hostPort);
    out.insert(out.end(), resolved.begin(), resolved.end());
  }
  return out;
}

}  // namespace backend
