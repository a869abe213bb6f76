#include "backend/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>

namespace backend {
namespace {

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  }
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
    size_t colon = hostPort.rfind(':');
    std::string host = hostPort.substr(0, colon == std::string::npos ? hostPort.size() : colon);
    std::vector<std::string> resolved;
    if (colon != std::string::npos && !IsIPLiteral(host)) {
      resolved = Lookup(host, std::string_view(hostPort).substr(colon + 1));
    }
    if (resolved.empty()) resolved.push_back(hostPort);
    out.insert(out.end(), resolved.begin(), resolved.end());
  }
  return out;
}

}  // namespace backend
