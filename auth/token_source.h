// Where a handshake carries its token. Browsers cannot set headers on a WebSocket handshake, so
// besides the Authorization header a token may come in a cookie or in the query.
#pragma once

#include <optional>
#include <string>

#include "http/exchange.h"

namespace auth {

struct TokenPlaces {
  // The cookie's name; empty: no cookie is looked at.
  std::string Cookie;
  // The query parameter's name; empty: the query is not looked at.
  std::string Query = "token";
};

// The first found of: an "Authorization: Bearer <token>" field (the scheme in any letter case;
// other schemes are passed over), the cookie `places.Cookie`, the query parameter `places.Query`
// (percent-decoded); none when none holds a token.
std::optional<std::string> TokenOf(const http::Request& request, const TokenPlaces& places);

}  // namespace auth
