/*
 * Checks the list of host names a request may carry in its Host field. Entries go through
 * AllowedHosts::Parse, and the list it returns then judges requests built by WithHost. Entries
 * that cannot be parsed must give an error that starts with the entry at fault.
 */
#include "server/allowed_hosts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace server {
namespace {

// Passing nullopt leaves the Host field out altogether, whereas "" sets an empty one; both must be
// refused. The 11 is Beast's spelling of HTTP/1.1.
http::Request WithHost(const std::optional<std::string>& host) {
  http::Request request{boost::beast::http::verb::get, "/ws", 11};
  if (host) request.set(boost::beast::http::field::host, *host);
  return request;
}

// Case is ignored on both sides, so the entry "[2001:DB8::1]:443" admits "[2001:db8::1]:443". An
// IPv6 address needs its brackets, and a colon must be followed by a numeric port.
TEST(AllowedHosts, MatchesTheHostField) {
  auto [list, err] = AllowedHosts::Parse(
      {"gateway.example.com", "127.0.0.1:8080", "[::1]", "[2001:DB8::1]:443", "Upper.Example"});
  ASSERT_FALSE(err) << err.Text();
  struct Case {
    std::optional<std::string> host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"gateway.example.com", true},
      {"gateway.example.com:8443", true},  // no port in the entry: any port
      {"GATEWAY.Example.COM", true},
      {"upper.example", true},
      {"gateway.example.com.evil.net", false},
      {"evil.gateway.example.com", false},
      {"127.0.0.1:8080", true},
      {"127.0.0.1", false},  // the entry names its port
      {"127.0.0.1:80", false},
      {"[::1]", true},
      {"[::1]:9000", true},
      {"::1", false},
      {"[2001:db8::1]:443", true},
      {"[2001:db8::1]", false},
      {"gateway.example.com:", false},
      {"gateway.example.com:x", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.Check(WithHost(c.host)), c.allowed) << c.host.value_or("(no Host)");
  }
}

TEST(AllowedHosts, RefusesMalformedEntries) {
  const std::vector<std::string> malformed = {
      "", "::1", "[::1", "[nonsense]", "host:99999", "host:", "ho st", "http://host", "[::1]x"};
  for (const std::string& entry : malformed) {
    // The good entry in front shows that a single malformed one is enough to make parsing fail.
    auto [list, err] = AllowedHosts::Parse({"good.example", entry});
    ASSERT_TRUE(err) << entry;
    // Position 0 means that the message begins with the quoted entry.
    EXPECT_EQ(err.Text().find('"' + entry + '"'), 0u) << err.Text();
  }
}

}  // namespace
}  // namespace server
