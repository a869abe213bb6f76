// limits.TrustedProxies as parsed, and the client address it makes of a TCP peer and the
// X-Forwarded-For lines of its request.
#include "server/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

namespace asio = netio::asio;

TrustedProxies Parsed(const std::vector<std::string>& entries) {
  auto [proxies, err] = TrustedProxies::Parse(entries);
  EXPECT_FALSE(err) << err.Text();
  return proxies;
}

TEST(TrustedProxies, MalformedEntriesAreNamed) {
  struct Case {
    std::string entry;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"proxy.example.com", R"("proxy.example.com": not an IPv4 or IPv6 address)"},
      {"10.0.0", R"("10.0.0": not an IPv4 or IPv6 address)"},
      {"[::1]", R"("[::1]": not an IPv4 or IPv6 address)"},
      {"10.0.0.1:80", R"("10.0.0.1:80": not an IPv4 or IPv6 address)"},
      {"", R"("": not an IPv4 or IPv6 address)"},
      {"10.0.0.0/", R"("10.0.0.0/": the prefix length is not a number)"},
      {"10.0.0.0/-1", R"("10.0.0.0/-1": the prefix length is not a number)"},
      {"10.0.0.0/8/8", R"("10.0.0.0/8/8": the prefix length is not a number)"},
      {"10.0.0.0/33", R"("10.0.0.0/33": the prefix length is above 32)"},
      {"fd00::/129", R"("fd00::/129": the prefix length is above 128)"},
  };
  for (const Case& c : cases) {
    auto [proxies, err] = TrustedProxies::Parse({"127.0.0.1", c.entry});
    ASSERT_TRUE(err) << c.entry;
    EXPECT_EQ(err.Text(), c.fault);
  }
}

TEST(TrustedProxies, AddressesAndBlocks) {
  const TrustedProxies proxies =
      Parsed({"192.0.2.7", "10.0.0.0/8", "172.16.5.0/22", "::1", "fd00:ab::/32", "0.0.0.0/0"});
  const TrustedProxies narrow =
      Parsed({"192.0.2.7", "10.1.2.3/8", "172.16.5.0/22", "::1", "fd00:ab::/32", "2001:db8::/127"});
  struct Case {
    std::string address;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"10.200.3.4", true},  // the bits past the prefix do not count, even when written
      {"11.0.0.1", false},
      {"172.16.4.1", true},
      {"172.16.7.255", true},
      {"172.16.8.0", false},
      {"::1", true},
      {"::2", false},
      {"fd00:ab:ffff::1", true},
      {"fd00:ac::1", false},
      {"2001:db8::1", true},
      {"2001:db8::2", false},
      {"::ffff:10.9.8.7", true},  // an IPv4 peer on an IPv6 socket
      {"::ffff:192.0.2.8", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(narrow.Contains(asio::ip::make_address(c.address)), c.trusted) << c.address;
  }
  // /0 takes in every IPv4 address, and no IPv6 one.
  EXPECT_TRUE(proxies.Contains(asio::ip::make_address("203.0.113.9")));
  EXPECT_FALSE(proxies.Contains(asio::ip::make_address("2001:db8::9")));
  EXPECT_TRUE(TrustedProxies().Empty());
}

TEST(ClientAddress, RightMostUntrustedForwardedAddressBehindATrustedPeer) {
  const TrustedProxies proxies = Parsed({"127.0.0.1", "10.0.0.0/8", "::1"});
  struct Case {
    std::string peer;
    std::vector<std::string> forwardedFor;  // one field line each
    std::string text;                       // what x-peer-address carries
    std::string key;                        // what the connection counts under
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {}, "127.0.0.1:5000", "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.1"}, "203.0.113.1", "203.0.113.1"},
      {"127.0.0.1", {"198.51.100.2, 203.0.113.1"}, "203.0.113.1", "203.0.113.1"},
      {"127.0.0.1", {"198.51.100.2, 203.0.113.1, 10.1.1.1"}, "203.0.113.1", "203.0.113.1"},
      // Several lines are one list, in order.
      {"127.0.0.1", {"198.51.100.2", "203.0.113.1,10.1.1.1"}, "203.0.113.1", "203.0.113.1"},
      {"127.0.0.1", {"203.0.113.1", "10.1.1.1 , 10.2.2.2"}, "203.0.113.1", "203.0.113.1"},
      // Every hop trusted: the left-most.
      {"127.0.0.1", {"10.3.3.3, 10.1.1.1"}, "10.3.3.3", "10.3.3.3"},
      {"127.0.0.1", {"2001:db8::5"}, "2001:db8::5", "2001:db8::5"},
      {"127.0.0.1", {"[2001:db8::5]:443"}, "2001:db8::5", "2001:db8::5"},
      {"127.0.0.1", {"203.0.113.1:8080"}, "203.0.113.1", "203.0.113.1"},
      {"127.0.0.1", {"::ffff:203.0.113.1"}, "203.0.113.1", "203.0.113.1"},
      // A hop that is not an address ends the walk at the trusted one right of it.
      {"127.0.0.1", {"203.0.113.1, unknown, 10.1.1.1"}, "10.1.1.1", "10.1.1.1"},
      {"127.0.0.1", {"203.0.113.1, garbage"}, "127.0.0.1:5000", "127.0.0.1"},
      {"127.0.0.1", {" , "}, "127.0.0.1:5000", "127.0.0.1"},
      // An untrusted peer is the client, whatever it forwards.
      {"192.0.2.1", {"203.0.113.1"}, "192.0.2.1:5000", "192.0.2.1"},
      {"::ffff:192.0.2.1", {"203.0.113.1"}, "192.0.2.1:5000", "192.0.2.1"},
      {"2001:db8::9", {"203.0.113.1"}, "[2001:db8::9]:5000", "2001:db8::9"},
      {"::1", {"203.0.113.1"}, "203.0.113.1", "203.0.113.1"},
  };
  for (const Case& c : cases) {
    http::Request request{boost::beast::http::verb::get, "/ws", 11};
    request.set(boost::beast::http::field::host, "gateway");
    for (const std::string& line : c.forwardedFor) request.insert("X-Forwarded-For", line);
    const asio::ip::tcp::endpoint peer(asio::ip::make_address(c.peer), 5000);
    const ClientAddress client = FindClientAddress(request, peer, proxies);
    EXPECT_EQ(client.Text(), c.text) << c.peer << " " << ::testing::PrintToString(c.forwardedFor);
    EXPECT_EQ(client.Key(), c.key) << c.peer << " " << ::testing::PrintToString(c.forwardedFor);
  }
  // Without trusted proxies the field is never looked at.
  http::Request request{boost::beast::http::verb::get, "/ws", 11};
  request.set("X-Forwarded-For", "203.0.113.1");
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 5000);
  EXPECT_EQ(FindClientAddress(request, peer, TrustedProxies()).Text(), "127.0.0.1:5000");
}

}  // namespace
}  // namespace server
