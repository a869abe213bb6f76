// Splitting "host:port", "[host]:port" and a bare host. The split looks only at the colons and
// brackets; what a host or a port may hold, and how a fault is worded, is each caller's own.
#pragma once

#include <string_view>
#include <utility>

namespace netio {

enum class HostPortFault {
  kNone,
  // "[" begins the text and no "]" follows.
  kMissingBracket,
  // Something other than ":" follows the "]".
  kAfterBracket,
  // A colon more than the one that ends the host: in the port after "]", or in a host
  // without brackets.
  kTooManyColons,
};

struct HostPort {
  // Without its brackets; views into the text split.
  std::string_view host;
  // What follows the colon; empty also when that colon ends the text.
  std::string_view port;
  // The text begins with "[", with or without a fault.
  bool bracketed = false;
  // A colon follows the host.
  bool hasPort = false;
};

// Splits `text` at the colon that ends the host: the one right after "]" for a host in brackets,
// else the last one (so an IPv6 address without brackets is split before its last group, as
// kTooManyColons). Without that colon, all of `text` is the host. With kTooManyColons the parts
// are still those of that split; with the bracket faults only `bracketed` is set.
std::pair<HostPort, HostPortFault> SplitHostPort(std::string_view text);

// One to five decimal digits naming a port from 0 to 65535.
bool IsPortNumber(std::string_view port);

}  // namespace netio
