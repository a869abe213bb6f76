/*
 * Formats an address and port as text, bracketing IPv6 so its colons cannot be mistaken for the
 * port separator.
 */
#include "http/endpoint.h"

namespace http {

std::string DescribeEndpoint(const netio::asio::ip::tcp::endpoint& endpoint, bool wildcard) {
  std::string port = std::to_string(endpoint.port());
  if (wildcard) return ":" + port;
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

}  // namespace http
