// Where a handshake's token is found: the Authorization header, then the cookie, then the query.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/token_source.h"

namespace {

// The headers are a vector of pairs, not a map, so a row can repeat a field name and fix its
// order. A token of nullopt means that no place yields one.
struct Case {
  const char* name;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> token;
};

TEST(TokenOf, TheFirstPlaceThatHoldsATokenWins) {
  // Rows that expect q although a header or cookie is present show a place being passed over, not
  // ending the search. In the percent-encoded row both name and value are decoded: to%6Ben reads
  // as token, and %2E and %2e both give a dot, hence a.b.c.
  const std::vector<Case> cases = {
      {"nowhere", "/ws", {}, std::nullopt},
      {"header", "/ws?token=q", {{"Authorization", "Bearer h"}, {"Cookie", "jwt=c"}}, "h"},
      {"scheme in any case, spaces around", "/ws", {{"authorization", "  bEaReR   h  "}}, "h"},
      {"another scheme passed over", "/ws?token=q", {{"Authorization", "Basic dTpw"}}, "q"},
      {"Bearer without a token", "/ws?token=q", {{"Authorization", "Bearer "}}, "q"},
      {"Bearer run into the token", "/ws", {{"Authorization", "Bearerh"}}, std::nullopt},
      {"the second Authorization field",
       "/ws",
       {{"Authorization", "Basic dTpw"}, {"Authorization", "Bearer h2"}},
       "h2"},
      {"cookie", "/ws?token=q", {{"Cookie", "a=1; jwt=c; b=2"}}, "c"},
      {"cookie quoted", "/ws", {{"Cookie", "jwt=\"c\""}}, "c"},
      {"cookie in a second field", "/ws", {{"Cookie", "a=1"}, {"Cookie", "jwt=c"}}, "c"},
      {"a cookie of a longer name", "/ws", {{"Cookie", "xjwt=c; jwtx=d"}}, std::nullopt},
      {"empty cookie falls to the query", "/ws?token=q", {{"Cookie", "jwt="}}, "q"},
      {"query", "/ws?a=1&token=q&b=2", {}, "q"},
      {"query percent-encoded", "/ws?to%6Ben=a%2Eb%2ec", {}, "a.b.c"},
      {"query with a fragment", "/ws?token=q#x", {}, "q"},
      {"query of a longer name", "/ws?xtoken=q&tokens=r", {}, std::nullopt},
      {"query empty", "/ws?token=", {}, std::nullopt},
  };
  // The cookie's name comes first, then the query parameter's; the Authorization header needs no
  // name.
  const auth::TokenPlaces places{"jwt", "token"};
  for (const Case& c : cases) {
    http::Request request;
    request.target(c.target);
    for (const auto& [name, value] : c.fields) request.insert(name, value);
    EXPECT_EQ(auth::TokenOf(request, places), c.token) << c.name;
  }
}

TEST(TokenOf, UnsetPlacesAreNotLookedAt) {
  http::Request request;
  // The query holds both token and t with different values, so q or r tells which name was looked
  // up. With both names empty neither the cookie nor the query may answer, though both hold
  // values.
  request.target("/ws?token=q&t=r");
  request.insert("Cookie", "jwt=c");
  EXPECT_EQ(auth::TokenOf(request, {"", "token"}), "q") << "no cookie name: no cookie";
  EXPECT_EQ(auth::TokenOf(request, {"", "t"}), "r");
  EXPECT_EQ(auth::TokenOf(request, {"", ""}), std::nullopt);
}

}  // namespace
