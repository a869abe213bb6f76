// The backend addresses of the "gRpc" section, checked before anything connects, so that a typo
// is a start-up failure and not a backend that is silently never reached.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "ascii/ascii.h"
#include "netio/host_port.h"
#include "protocol/jsonrpc/jsonrpc.h"

namespace jsonrpc {
namespace {

bool IsHostNameChar(char c) { return ascii::IsAlnum(c) || c == '.' || c == '-' || c == '_'; }

// Why `entry` is not "host:port"; empty when it is.
std::string AddressFault(std::string_view entry) {
  if (entry.find(':') == std::string_view::npos) return "has no \":port\"";
  auto [parts, fault] = netio::SplitHostPort(entry);
  if (parts.bracketed) {
    unsigned char buf[sizeof(in6_addr)];
    const std::string inside(parts.host);
    if (fault != netio::HostPortFault::kNone || !parts.hasPort ||
        inet_pton(AF_INET6, inside.c_str(), buf) != 1) {
      return "has no IPv6 address inside its brackets";
    }
  } else if (fault == netio::HostPortFault::kTooManyColons) {
    return "has an IPv6 address without brackets";
  } else if (parts.host.empty()) {
    return "has no host before \":port\"";
  } else {
    for (char c : parts.host) {
      if (!IsHostNameChar(c)) return "has a host with a character no host name has";
    }
  }
  unsigned long number = 0;
  for (char c : parts.port) {
    if (!ascii::IsDigit(c) || (number = number * 10 + (c - '0')) > 65535) {
      return "has a port that is not a number from 1 to 65535";
    }
  }
  if (parts.port.empty() || number == 0) return "has a port that is not a number from 1 to 65535";
  return {};
}

}  // namespace

errors::Result<std::vector<std::string>> BackendAddresses(const config::GRpcConfig& grpc) {
  const config::ServerConfig& first = grpc.ServerConfig;
  std::vector<std::string> addresses{first.Ip + ":" + std::to_string(first.Port)};
  if (!grpc.Addresses) return {std::move(addresses), {}};
  for (const std::string& entry : *grpc.Addresses) {
    if (std::string fault = AddressFault(entry); !fault.empty()) {
      return {{}, errors::New("gRpc.Addresses: \"" + entry + "\" " + fault)};
    }
    addresses.push_back(entry);
  }
  return {std::move(addresses), {}};
}

}  // namespace jsonrpc
