/*
 * Takes a URL apart from the outside in and returns its unescaped host with any port. Fragment,
 * scheme and query come off in turn, and the text after a leading "//" up to the next slash is the
 * authority. Unescaping comes after the splitting, so an escaped delimiter cannot move a boundary.
 * Fragment and userinfo are unescaped only to find bad escapes, and their text is dropped.
 */
#include "websocket/url.h"

#include "ascii/ascii.h"

namespace websocket {
namespace {

// Expects a hex digit, which the caller has checked: any other character would give a meaningless
// number.
int Unhex(char c) {
  if (ascii::IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Characters a host may hold unescaped, besides letters, digits and bytes beyond ASCII.
bool HostChar(char c) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  return ascii::IsAlnum(c) || kAllowed.find(c) != std::string_view::npos;
}

// Takes the colon along with the digits. A lone ":" passes, and the number's range is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!ascii::IsDigit(c)) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!ascii::IsAlnum(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Percent escapes must be whole; a host may escape only bytes beyond ASCII (and "%" itself).
errors::Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !ascii::IsHexDigit(s[i + 1]) || !ascii::IsHexDigit(s[i + 2])) {
        return {"", errors::New("invalid URL escape")};
      }
      // A first digit below 8 means a byte below 0x80: in a host "%41" fails, while "%C3" and
      // "%25" pass.
      if (host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return {"", errors::New("invalid URL escape")};
      }
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return {"", errors::New("invalid character in host name")};
    }
    out += c;
  }
  return {std::move(out), {}};
}

errors::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last bracket ends the literal, so the colons inside it are not taken for a port's.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return {"", errors::New("missing ']' in host")};
    if (!ValidOptionalPort(host.substr(close + 1))) {
      return {"", errors::New("invalid port after host")};
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the text from the last colon on is tested as a port: "a:b:80" passes, "a:80:b" fails.
    if (!ValidOptionalPort(host.substr(colon))) return {"", errors::New("invalid port")};
  }
  return Unescape(host, true);
}

}  // namespace

errors::Result<std::string> URLHost(std::string_view raw) {
  if (HasControlByte(raw)) return {"", errors::New("invalid control character in URL")};
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto [frag, err] = Unescape(rest.substr(hash + 1), false); err) return {"", err};
    rest = rest.substr(0, hash);
  }

  bool hasScheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (ascii::IsAlpha(c)) continue;
    if (ascii::IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return {"", errors::New("missing protocol scheme")};
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);

  if (rest.empty() || rest[0] != '/') {
    // A scheme without a slash after it, as in "mailto:x", has no authority, which is no error.
    if (hasScheme) return {"", {}};
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return {"", errors::New("first path segment in URL cannot contain colon")};
    }
  }
  if ((hasScheme || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    std::string_view host = authority;
    // The last "@" divides, so an earlier one belongs to the userinfo, which may contain it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return {"", errors::New("invalid userinfo")};
      if (auto [user, err] = Unescape(userinfo, false); err) return {"", err};
      host = authority.substr(at + 1);
    }
    return ParseHost(host);
  }
  return {"", {}};
}

}  // namespace websocket
