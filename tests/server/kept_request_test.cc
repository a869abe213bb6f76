// The request a client keeps: its fields as VisitHeader reads them, and the request made again
// for HTTPRequest, equal to the one upgraded.
#include "server/kept_request.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

namespace bhttp = boost::beast::http;

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

std::vector<Field> Fields(const http::Request& request) {
  std::vector<Field> fields;
  for (const auto& field : request) {
    fields.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return fields;
}

std::vector<std::string> Visited(const KeptRequest& kept, std::string_view name) {
  std::vector<std::string> values;
  kept.VisitField(name, [&](std::string_view value) { values.emplace_back(value); });
  return values;
}

// A handshake with repeated fields apart from each other, a field of our own, an empty value and
// bytes a header value may hold after the token check wrote it.
http::Request Handshake() {
  http::Request request{bhttp::verb::get, "/ws?token=a%20b", 11};
  request.insert(bhttp::field::host, "gateway.example");
  request.insert(bhttp::field::upgrade, "websocket");
  request.insert("X-Tenant", "first");
  request.insert(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.insert("x-tenant", "second");
  request.insert("X-Empty", "");
  request.insert("X-Claim", std::string("a\0b\xff", 4));
  return request;
}

TEST(KeptRequest, FieldsAreVisitedByNameInAnyCaseInOrder) {
  const KeptRequest kept(Handshake());
  struct Case {
    std::string name;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {"X-Tenant", {"first", "second"}},
      {"X-TENANT", {"first", "second"}},
      {"host", {"gateway.example"}},
      {"X-Empty", {""}},
      {"X-Claim", {std::string("a\0b\xff", 4)}},
      {"X-Absent", {}},
      {"X-Tenan", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Visited(kept, c.name), c.values) << c.name;
}

TEST(KeptRequest, RequestIsMadeAgainEqualToTheOneKept) {
  http::Request withBody = Handshake();
  withBody.body() = "early";
  http::Request unknownMethod{bhttp::verb::unknown, "*", 10};
  unknownMethod.method_string("BREW");
  unknownMethod.insert("Accept", "coffee");
  const std::vector<http::Request> requests = {Handshake(), withBody, unknownMethod,
                                               http::Request{}};
  for (const http::Request& original : requests) {
    const KeptRequest kept(original);
    const http::Request& made = kept.Request();
    EXPECT_EQ(made.method(), original.method());
    EXPECT_EQ(made.method_string(), original.method_string());
    EXPECT_EQ(made.target(), original.target());
    EXPECT_EQ(made.version(), original.version());
    EXPECT_EQ(made.body(), original.body());
    EXPECT_EQ(Fields(made), Fields(original)) << original.method_string();
    EXPECT_EQ(made[bhttp::field::host], original[bhttp::field::host]);
    EXPECT_EQ(&kept.Request(), &made);
  }
}

// The first callers of HTTPRequest may be on several threads at once: one request is made, and
// all of them see it whole.
TEST(KeptRequest, FirstCallsFromSeveralThreadsSeeOneRequest) {
  const KeptRequest kept(Handshake());
  std::vector<const http::Request*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &kept.Request(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const http::Request* request : seen) {
    EXPECT_EQ(request, seen[0]);
    EXPECT_EQ(Fields(*request), Fields(Handshake()));
  }
}

}  // namespace
}  // namespace server
