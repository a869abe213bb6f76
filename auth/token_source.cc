/*
 * Searches a request's Authorization fields, then a named cookie, then a named query parameter,
 * and returns a copy of the first token that is not empty. The helpers cut string views out of the
 * request's own text, so the request must stay unchanged during the search, while the returned
 * string stands on its own. A place that is malformed or empty counts as absent, and the search
 * moves on to the next. The token's form and signature are not looked at here.
 */
#include "auth/token_source.h"

#include <string_view>

#include "json/json.h"

namespace auth {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view ViewOf(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::optional<std::string> FromAuthorization(const http::Request& request) {
  constexpr std::string_view kScheme = "bearer";
  for (const auto& field : request) {
    if (field.name() != boost::beast::http::field::authorization) continue;
    const std::string_view value = Trim(ViewOf(field.value()));
    // The length test comes first because it makes the character after the scheme readable.
    // Requiring a blank there keeps "bearerabc" from being taken for the scheme with token "abc".
    if (value.size() <= kScheme.size() ||
        !json::EqualFoldASCII(value.substr(0, kScheme.size()), kScheme) ||
        (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t')) {
      continue;
    }
    const std::string_view token = Trim(value.substr(kScheme.size()));
    if (!token.empty()) return std::string(token);
  }
  return std::nullopt;
}

// Calls `found(name, value)` for each pair of `list`, split at `separator` and at the first "=".
template <class Found>
bool ForEachPair(std::string_view list, char separator, Found&& found) {
  while (!list.empty()) {
    const size_t end = list.find(separator);
    const std::string_view pair = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    // Only the first "=" divides, so "a=b=c" gives "a" and "b=c", and "=" padding at the end of a
    // value survives.
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (found(pair.substr(0, equals), pair.substr(equals + 1))) return true;
  }
  return false;
}

std::optional<std::string> FromCookie(const http::Request& request, std::string_view name) {
  std::optional<std::string> token;
  for (const auto& field : request) {
    if (field.name() != boost::beast::http::field::cookie) continue;
    const bool found =
        ForEachPair(ViewOf(field.value()), ';', [&](std::string_view key, std::string_view value) {
          if (Trim(key) != name) return false;
          value = Trim(value);
          // The size test matters for a value that is a single quote: it is front and back at
          // once, and the length minus 2 would wrap around.
          if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
          }
          // Returning false keeps the search going, so a later cookie of the same name can still
          // supply the token.
          if (value.empty()) return false;
          token = std::string(value);
          return true;
        });
    if (found) return token;
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with each %XX decoded and "+" as a space, as forms encode queries; a "%" without two hex
// digits stays as it is.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      // "%2E" gives 2 * 16 + 14 = 46, which is ".".
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> FromQuery(const http::Request& request, std::string_view name) {
  std::string_view target = ViewOf(request.target());
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  std::optional<std::string> token;
  // Pairs are split before they are decoded, so a "%26" inside a value becomes a plain "&" and
  // does not end it.
  ForEachPair(query, '&', [&](std::string_view key, std::string_view value) {
    if (PercentDecoded(key) != name) return false;
    std::string decoded = PercentDecoded(value);
    if (decoded.empty()) return false;
    token = std::move(decoded);
    return true;
  });
  return token;
}

}  // namespace

std::optional<std::string> TokenOf(const http::Request& request, const TokenPlaces& places) {
  if (auto token = FromAuthorization(request)) return token;
  if (!places.Cookie.empty()) {
    if (auto token = FromCookie(request, places.Cookie)) return token;
  }
  if (!places.Query.empty()) return FromQuery(request, places.Query);
  return std::nullopt;
}

}  // namespace auth
