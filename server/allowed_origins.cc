#include "server/allowed_origins.h"

#include <optional>

#include "ascii/ascii.h"
#include "netio/host_port.h"

namespace server {
namespace {

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !ascii::IsAlpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!ascii::IsAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Dot-separated labels of letters, digits, '-' and '_', none of them empty.
bool ValidHostName(std::string_view host) {
  if (host.empty()) return false;
  bool labelEmpty = true;
  for (char c : host) {
    if (c == '.') {
      if (labelEmpty) return false;
      labelEmpty = true;
    } else if (ascii::IsAlnum(c) || c == '-' || c == '_') {
      labelEmpty = false;
    } else {
      return false;
    }
  }
  return !labelEmpty;
}

// "[" IPv6 address "]", hexadecimal digits, colons and dots inside.
bool ValidBracketedHost(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    if (!ascii::IsHexDigit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

struct Parts {
  std::string_view scheme;
  std::string_view host;
  std::string_view port;
};

constexpr const char* kPortNotValid = "its port is not a number from 0 to 65535";

// Splits "scheme://host[:port]"; the failure is the reason the text is not of that form. The
// host is returned as written, '*' included, for the caller to judge.
std::pair<Parts, const char*> Split(std::string_view text) {
  Parts parts;
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos) {
    return {parts, "it has no scheme (scheme://host[:port])"};
  }
  parts.scheme = text.substr(0, separator);
  if (!ValidScheme(parts.scheme)) return {parts, "its scheme is not valid"};
  std::string_view authority = text.substr(separator + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) {
    return {parts, "an origin has no user, path, query or fragment"};
  }
  auto [hostPort, fault] = netio::SplitHostPort(authority);
  switch (fault) {
    case netio::HostPortFault::kNone:
      break;
    case netio::HostPortFault::kMissingBracket:
    case netio::HostPortFault::kAfterBracket:
      return {parts, "its host is not valid"};
    case netio::HostPortFault::kTooManyColons:
      // An origin's host ends at its first colon (the one after "]" for an IPv6 address), so
      // the colons after that one are in the port.
      return {parts, authority.front() == ':' ? "it has no host" : kPortNotValid};
  }
  // The brackets stay: they tell an IPv6 address from a name.
  parts.host = authority.substr(0, hostPort.host.size() + (hostPort.bracketed ? 2 : 0));
  if (parts.host.empty()) return {parts, "it has no host"};
  if (hostPort.hasPort) {
    parts.port = hostPort.port;
    if (!netio::IsPortNumber(parts.port)) return {parts, kPortNotValid};
  }
  return {parts, nullptr};
}

bool ValidHost(std::string_view host) {
  return host.front() == '[' ? ValidBracketedHost(host) : ValidHostName(host);
}

}  // namespace

errors::Result<AllowedOrigins> AllowedOrigins::Parse(const std::vector<std::string>& entries) {
  AllowedOrigins list;
  errors::Error first;
  for (const std::string& text : entries) {
    const char* why = nullptr;
    Entry entry;
    if (text == "*") {
      entry.any = true;
    } else if (text.empty()) {
      why = "an entry is empty";
    } else {
      auto [parts, splitFailure] = Split(text);
      why = splitFailure;
      std::string_view host = parts.host;
      if (!why && host.substr(0, 2) == "*.") {
        entry.subdomains = true;
        host.remove_prefix(1);
        if (!ValidHostName(host.substr(1))) why = "its host is not valid";
      } else if (!why && host.find('*') != std::string_view::npos) {
        why = "'*' stands only as the whole entry or as the host's first label";
      } else if (!why && !ValidHost(host)) {
        why = "its host is not valid";
      }
      entry.scheme = ascii::Lower(parts.scheme);
      entry.host = ascii::Lower(host);
      entry.port = std::string(parts.port);
    }
    if (why) {
      if (!first) first = errors::New("\"" + text + "\": " + why);
      continue;
    }
    list.entries_.push_back(std::move(entry));
  }
  return {std::move(list), first};
}

bool AllowedOrigins::Allows(std::string_view origin) const {
  std::optional<Parts> parts;
  for (const Entry& entry : entries_) {
    if (entry.any) return true;
    if (!parts) {
      auto [split, why] = Split(origin);
      if (why || !ValidHost(split.host)) return false;
      parts = split;
    }
    if (parts->port != entry.port || ascii::Lower(parts->scheme) != entry.scheme) continue;
    const std::string host = ascii::Lower(parts->host);
    if (entry.subdomains) {
      // A strict subdomain: at least one label before the suffix, which begins with its dot.
      if (host.size() > entry.host.size() &&
          host.compare(host.size() - entry.host.size(), entry.host.size(), entry.host) == 0) {
        return true;
      }
    } else if (host == entry.host) {
      return true;
    }
  }
  return false;
}

bool AllowedOrigins::Check(const http::Request& request) const {
  // Of several Origin fields the first counts, as in the same-origin check.
  auto [first, last] = request.equal_range(boost::beast::http::field::origin);
  if (first == last) return true;
  return Allows(first->value());
}

}  // namespace server
