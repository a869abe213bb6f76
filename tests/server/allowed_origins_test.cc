/*
 * Checks which Origin values a list of configured entries lets through. Entries become a list
 * through AllowedOrigins::Parse; Allows then judges a bare origin string, and Check judges a
 * request by its Origin field. Parsing reports the first malformed entry and still returns a
 * usable list, so the error and the list are examined together.
 */
#include "server/allowed_origins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

// EXPECT and not ASSERT, because a gtest ASSERT can only return from a void function. After a
// failure the test goes on with whatever list was parsed.
AllowedOrigins Parsed(const std::vector<std::string>& entries) {
  auto [list, err] = AllowedOrigins::Parse(entries);
  EXPECT_FALSE(err) << err.Text();
  return list;
}

struct MatchCase {
  std::vector<std::string> entries;
  const char* origin;
  bool allowed;
};

TEST(AllowedOrigins, MatchesOrigins) {
  const std::vector<std::string> app = {"https://app.example.com", "http://localhost:8080"};
  // The star stands for one or more whole labels: "a.example.com" and "a.b.example.com" match, but
  // "example.com", ".example.com" and "aexample.com" do not. Scheme and port must still agree with
  // the entry.
  const std::vector<std::string> wild = {"https://*.example.com"};
  // A lone "*" admits any text, even "null" or something that is no URL, and does so from any
  // place in the list.
  const std::vector<MatchCase> cases = {
      {app, "https://app.example.com", true},
      {app, "HTTPS://App.Example.COM", true},
      {app, "http://localhost:8080", true},
      {app, "http://app.example.com", false},
      {app, "https://app.example.com:443", false},
      {app, "https://app.example.com.evil.net", false},
      {app, "https://evil-app.example.com", false},
      {app, "http://localhost", false},
      {app, "http://localhost:80800", false},
      {app, "http://localhost:08080", false},
      {app, "https://app.example.com/", false},
      {app, "null", false},
      {app, "", false},
      {{"https://app.example.com:443"}, "https://app.example.com", false},
      {{"https://app.example.com:443"}, "https://app.example.com:443", true},
      {wild, "https://a.example.com", true},
      {wild, "https://a.b.example.com", true},
      {wild, "https://A.Example.Com", true},
      {wild, "https://example.com", false},
      {wild, "https://aexample.com", false},
      {wild, "https://.example.com", false},
      {wild, "http://a.example.com", false},
      {wild, "https://a.example.com:8443", false},
      {wild, "https://a.example.com.evil.net", false},
      {{"https://*.example.com:8443"}, "https://a.example.com:8443", true},
      {{"http://[::1]:9000"}, "http://[::1]:9000", true},
      {{"http://[::1]:9000"}, "http://[::2]:9000", false},
      {{"*"}, "https://anything.test", true},
      {{"*"}, "null", true},
      {{"*"}, "not a url", true},
      {{"https://a.test", "*"}, "https://b.test", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(Parsed(c.entries).Allows(c.origin), c.allowed)
        << c.origin << " against " << testing::PrintToString(c.entries);
  }
}

// A request without an Origin field passes, as non-browser clients send none. With several Origin
// fields the first one decides, so the same two values give opposite answers when their order is
// swapped.
TEST(AllowedOrigins, ChecksTheFirstOriginField) {
  AllowedOrigins list = Parsed({"https://app.example.com"});
  http::Request request;
  EXPECT_TRUE(list.Check(request)) << "a handshake without Origin";
  // insert adds a further field of the same name; set would replace the first and leave only one
  // to check.
  request.insert(boost::beast::http::field::origin, "https://app.example.com");
  request.insert(boost::beast::http::field::origin, "https://evil.test");
  EXPECT_TRUE(list.Check(request));
  http::Request refused;
  refused.insert(boost::beast::http::field::origin, "https://evil.test");
  refused.insert(boost::beast::http::field::origin, "https://app.example.com");
  EXPECT_FALSE(list.Check(refused));
}

TEST(AllowedOrigins, NamesTheFirstMalformedEntryAndKeepsTheGoodOnes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\": an entry is empty"},
      {"example.com", "\"example.com\": it has no scheme (scheme://host[:port])"},
      {"1http://a.test", "\"1http://a.test\": its scheme is not valid"},
      {"https://", "\"https://\": it has no host"},
      {"https://:443", "\"https://:443\": it has no host"},
      {"https://a.test/", "\"https://a.test/\": an origin has no user, path, query or fragment"},
      {"https://u@a.test", "\"https://u@a.test\": an origin has no user, path, query or fragment"},
      {"https://a.test:", "\"https://a.test:\": its port is not a number from 0 to 65535"},
      {"https://a.test:65536",
       "\"https://a.test:65536\": its port is not a number from 0 to 65535"},
      {"https://a.test:x1", "\"https://a.test:x1\": its port is not a number from 0 to 65535"},
      {"https://a..test", "\"https://a..test\": its host is not valid"},
      {"https://a test", "\"https://a test\": its host is not valid"},
      {"https://[::1", "\"https://[::1\": its host is not valid"},
      {"https://[::1]x", "\"https://[::1]x\": its host is not valid"},
      {"https://[]", "\"https://[]\": its host is not valid"},
      // The host ends at its first colon; more colons are the port's.
      {"https://a:b:443", "\"https://a:b:443\": its port is not a number from 0 to 65535"},
      {"https://::1:443", "\"https://::1:443\": it has no host"},
      {"https://[::1]:1:2", "\"https://[::1]:1:2\": its port is not a number from 0 to 65535"},
      {"https://*.", "\"https://*.\": its host is not valid"},
      {"https://*",
       "\"https://*\": '*' stands only as the whole entry or as the host's first label"},
      {"https://a.*.test",
       "\"https://a.*.test\": '*' stands only as the whole entry or as the host's first label"},
      {"https://*example.com",
       "\"https://*example.com\": '*' stands only as the whole entry or as the host's first label"},
      {"**", "\"**\": it has no scheme (scheme://host[:port])"},
  };
  for (const auto& [entry, text] : cases) {
    auto [list, err] = AllowedOrigins::Parse({"https://good.test", entry, "https://bad"});
    EXPECT_EQ(err.Text(), text) << entry;
    EXPECT_TRUE(list.Allows("https://good.test")) << entry;
    EXPECT_TRUE(list.Allows("https://bad")) << entry;
  }
}

}  // namespace
}  // namespace server
