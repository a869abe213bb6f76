// Where "host:port" splits, and what the split calls a fault; judging the parts is the callers'.
#include <gtest/gtest.h>

#include <string>

#include "netio/host_port.h"

namespace {

using netio::HostPortFault;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string text;
    HostPortFault fault;
    std::string host;
    std::string port;
    bool bracketed;
    bool hasPort;
  };
  const Case cases[] = {
      {"example.com:443", HostPortFault::kNone, "example.com", "443", false, true},
      {"10.0.0.1:50051", HostPortFault::kNone, "10.0.0.1", "50051", false, true},
      {"[::1]:8080", HostPortFault::kNone, "::1", "8080", true, true},
      {"[fe80::1%eth0]:80", HostPortFault::kNone, "fe80::1%eth0", "80", true, true},
      // No port, or a colon with nothing after it.
      {"example.com", HostPortFault::kNone, "example.com", "", false, false},
      {"[::1]", HostPortFault::kNone, "::1", "", true, false},
      {"example.com:", HostPortFault::kNone, "example.com", "", false, true},
      {"[::1]:", HostPortFault::kNone, "::1", "", true, true},
      // Empty hosts.
      {"", HostPortFault::kNone, "", "", false, false},
      {":80", HostPortFault::kNone, "", "80", false, true},
      {"[]:80", HostPortFault::kNone, "", "80", true, true},
      // Too many colons: the parts are still those of the split.
      {"::1:8080", HostPortFault::kTooManyColons, "::1", "8080", false, true},
      {"a:b:c", HostPortFault::kTooManyColons, "a:b", "c", false, true},
      {"[::1]:80:80", HostPortFault::kTooManyColons, "::1", "80:80", true, true},
      // Brackets that do not close, or are followed by something else than the port.
      {"[::1:8080", HostPortFault::kMissingBracket, "", "", true, false},
      {"[", HostPortFault::kMissingBracket, "", "", true, false},
      {"[::1]x:80", HostPortFault::kAfterBracket, "", "", true, false},
      {"[::1]]:80", HostPortFault::kAfterBracket, "", "", true, false},
      // Stray brackets are the callers' to refuse.
      {"a[b:80", HostPortFault::kNone, "a[b", "80", false, true},
      {"a]:80", HostPortFault::kNone, "a]", "80", false, true},
      {"[a[b]:80", HostPortFault::kNone, "a[b", "80", true, true},
  };
  for (const Case& c : cases) {
    auto [parts, fault] = netio::SplitHostPort(c.text);
    EXPECT_EQ(fault, c.fault) << c.text;
    EXPECT_EQ(parts.host, c.host) << c.text;
    EXPECT_EQ(parts.port, c.port) << c.text;
    EXPECT_EQ(parts.bracketed, c.bracketed) << c.text;
    EXPECT_EQ(parts.hasPort, c.hasPort) << c.text;
  }
}

TEST(IsPortNumber, TakesOneToFiveDigitsUpTo65535) {
  for (const char* port : {"0", "80", "08080", "65535"})
    EXPECT_TRUE(netio::IsPortNumber(port)) << port;
  for (const char* port : {"", "65536", "99999", "123456", "-1", "+80", "8o", " 80", "0x50"}) {
    EXPECT_FALSE(netio::IsPortNumber(port)) << port;
  }
}

}  // namespace
