// The backend address list of the "gRpc" section: Ip:Port first, then every Addresses entry that
// is "host:port", and a refusal that names the setting and the fault for one that is not.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/jsonrpc/jsonrpc.h"

namespace {

// Builds a section whose Ip and Port are the same in each test, so the results differ by Addresses
// alone. No value stands for a missing setting, as opposed to an empty list.
config::GRpcConfig Section(std::optional<std::vector<std::string>> addresses) {
  config::GRpcConfig grpc;
  grpc.ServerConfig.Ip = "10.0.0.1";
  grpc.ServerConfig.Port = 50051;
  grpc.Addresses = std::move(addresses);
  return grpc;
}

TEST(BackendAddresses, IpAndPortFirstThenTheEntries) {
  using List = std::vector<std::string>;
  // A missing Addresses and an empty one give the same result, the Ip:Port entry by itself.
  EXPECT_EQ(jsonrpc::BackendAddresses(Section(std::nullopt)).first, List({"10.0.0.1:50051"}));
  EXPECT_EQ(jsonrpc::BackendAddresses(Section(List{})).first, List({"10.0.0.1:50051"}));
  // Covers a short name, the highest port, a bracketed IPv6 address, and a host with an
  // underscore, a hyphen and a dot. The entries keep their order and spelling.
  auto [list, err] = jsonrpc::BackendAddresses(
      Section(List{"b2:1", "127.0.0.1:65535", "[::1]:7", "my_host-2.local:9"}));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(list,
            List({"10.0.0.1:50051", "b2:1", "127.0.0.1:65535", "[::1]:7", "my_host-2.local:9"}));
}

TEST(BackendAddresses, MalformedEntries) {
  struct Case {
    std::string entry;
    std::string text;
  };
  // Several rows fix which fault is named when more than one could be. "[b]" has no colon, so the
  // missing port is reported, while "[::1]" has colons and is reported for its brackets. The port
  // rows sit at the edges: 0 and 65536 lie just outside the range, the twenty-digit number does
  // not fit in 64 bits and must not wrap round to a valid port, and "+1" is refused for its sign.
  const Case cases[] = {
      {"", R"(gRpc.Addresses: "" has no ":port")"},
      {"backend", R"(gRpc.Addresses: "backend" has no ":port")"},
      {":50051", R"(gRpc.Addresses: ":50051" has no host before ":port")"},
      {"::1:50051", R"(gRpc.Addresses: "::1:50051" has an IPv6 address without brackets)"},
      {"[::1:50051", R"(gRpc.Addresses: "[::1:50051" has no IPv6 address inside its brackets)"},
      {"[b]:1", R"(gRpc.Addresses: "[b]:1" has no IPv6 address inside its brackets)"},
      {"[]:1", R"(gRpc.Addresses: "[]:1" has no IPv6 address inside its brackets)"},
      {"[::1]", R"(gRpc.Addresses: "[::1]" has no IPv6 address inside its brackets)"},
      {"[::1]x:1", R"(gRpc.Addresses: "[::1]x:1" has no IPv6 address inside its brackets)"},
      {"[::1]:1:2", R"(gRpc.Addresses: "[::1]:1:2" has no IPv6 address inside its brackets)"},
      {"[b]", R"(gRpc.Addresses: "[b]" has no ":port")"},
      {"back end:1",
       R"(gRpc.Addresses: "back end:1" has a host with a character no host name has)"},
      {"a/b:1", R"(gRpc.Addresses: "a/b:1" has a host with a character no host name has)"},
      {"b:", R"(gRpc.Addresses: "b:" has a port that is not a number from 1 to 65535)"},
      {"b:0", R"(gRpc.Addresses: "b:0" has a port that is not a number from 1 to 65535)"},
      {"b:65536", R"(gRpc.Addresses: "b:65536" has a port that is not a number from 1 to 65535)"},
      {"b:99999999999999999999",
       R"(gRpc.Addresses: "b:99999999999999999999" has a port that is not a number from 1 to 65535)"},
      {"b:+1", R"(gRpc.Addresses: "b:+1" has a port that is not a number from 1 to 65535)"},
      {"b:http", R"(gRpc.Addresses: "b:http" has a port that is not a number from 1 to 65535)"},
  };
  for (const Case& c : cases) {
    // A good entry before the bad one does not hide it.
    auto [list, err] =
        jsonrpc::BackendAddresses(Section(std::vector<std::string>{"ok:1", c.entry}));
    EXPECT_EQ(err.Text(), c.text) << c.entry;
    // One bad entry empties the whole list, including the Ip:Port address and the good "ok:1".
    EXPECT_TRUE(list.empty()) << c.entry;
  }
}

}  // namespace
