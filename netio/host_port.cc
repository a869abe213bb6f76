/*
 * Cuts an address at its brackets and colons into views of host and port, leaving the check of the
 * port's digits to a separate call of IsPortNumber.
 */
#include "netio/host_port.h"

namespace netio {

std::pair<HostPort, HostPortFault> SplitHostPort(std::string_view text) {
  HostPort parts;
  if (!text.empty() && text.front() == '[') {
    parts.bracketed = true;
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return {parts, HostPortFault::kMissingBracket};
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {parts, HostPortFault::kAfterBracket};
    // For "[::1]:80" close is 4, so the host is the 3 characters "::1" and rest is ":80".
    parts.host = text.substr(1, close - 1);
    parts.hasPort = !rest.empty();
    if (parts.hasPort) parts.port = rest.substr(1);
    const bool extraColon = parts.port.find(':') != std::string_view::npos;
    return {parts, extraColon ? HostPortFault::kTooManyColons : HostPortFault::kNone};
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    parts.host = text;
    return {parts, HostPortFault::kNone};
  }
  parts.host = text.substr(0, colon);
  parts.port = text.substr(colon + 1);
  parts.hasPort = true;
  // The cut was at the last colon, so one left in the host is too many: "::1" gives host ":" and
  // port "1".
  const bool extraColon = parts.host.find(':') != std::string_view::npos;
  return {parts, extraColon ? HostPortFault::kTooManyColons : HostPortFault::kNone};
}

bool IsPortNumber(std::string_view port) {
  // Five digits keep the value at 99999 or less, so the sum cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace netio
