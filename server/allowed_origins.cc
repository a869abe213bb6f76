#include "server/allowed_origins.h"

#include <cctype>
#include <optional>

namespace server {
namespace {

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !IsAlpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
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
    } else if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_') {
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
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

struct Parts {
  std::string_view scheme;
  std::string_view host;
  std::string_view port;
};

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
  size_t hostEnd = authority.size();
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {parts, "its host is not valid"};
    hostEnd = close + 1;
    if (hostEnd < authority.size() && authority[hostEnd] != ':') {
      return {parts, "its host is not valid"};
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    hostEnd = colon;
  }
  parts.host = authority.substr(0, hostEnd);
  if (parts.host.empty()) return {parts, "it has no host"};
  if (hostEnd < authority.size()) {
    parts.port = authority.substr(hostEnd + 1);
    if (!ValidPort(parts.port)) return {parts, "its port is not a number from 0 to 65535"};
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
      entry.scheme = Lower(parts.scheme);
      entry.host = Lower(host);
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
    if (parts->port != entry.port || Lower(parts->scheme) != entry.scheme) continue;
    const std::string host = Lower(parts->host);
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
