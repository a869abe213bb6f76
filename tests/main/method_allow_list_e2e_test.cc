// jsonrpc.AllowedMethods at the real binary: a method off the list is answered -32601 and never
// reaches the backend; with the list unset every method is relayed as before.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/test_backend.h"

namespace {

using testsupport::Ask;
using testsupport::Envelope;
using testsupport::Result;

std::string NotFound(const std::string& id, const std::string& method) {
  return R"({"protocol":"jsonrpc","id":)" + id +
         R"(,"error":{"code":-32601,"message":"method not found: )" + method + R"("},"body":null})";
}

class AllowedMethods : public ::testing::Test {
 protected:
  // The gateway with `list` as jsonrpc.AllowedMethods (a JSON array; empty: the key left out).
  std::unique_ptr<testsupport::WsClient> Start(const std::string& list) {
    backend_ = testsupport::TestBackend::Start();
    if (!backend_) return nullptr;
    const uint16_t port = testsupport::FreePort();
    const std::string sections =
        list.empty() ? "" : R"(,"jsonrpc":{"AllowedMethods":)" + list + "}";
    gateway_ = testsupport::StartGateway(
        dir_.path(),
        testsupport::GatewayConfig(port, testsupport::LoopbackBackend(backend_->Port()), sections));
    if (!gateway_) return nullptr;
    return testsupport::DialGateway(port);
  }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  std::unique_ptr<testsupport::Process> gateway_;
};

TEST_F(AllowedMethods, AMethodOffTheListNeverReachesTheBackend) {
  auto client = Start(R"(["Test.echo", "Test.holding", "*.nothing"])");
  ASSERT_TRUE(client);
  struct Case {
    std::string method;
    std::string params;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"Test.echo", R"(["a"])", Result("1", R"({"result":"a"})")},
      {"Test.hold", R"(["1","refused"])", NotFound("1", "Test.hold")},
      // Matched as the backend would receive it: the part after a second dot is dropped.
      {"Test.echo.more", R"(["b"])", Result("1", R"({"result":"b"})")},
      {"Test.hold.more", R"(["1","refused"])", NotFound("1", "Test.hold")},
      {"test.echo", R"(["c"])", NotFound("1", "test.echo")},
      {"Other.nothing", "[]", R"({"protocol":"jsonrpc","id":1,"error":{"code":-32000,)"},
      // Not a call at all: the parse error comes first, as without a list.
      {"Test", "[]", R"({"protocol":"jsonrpc","id":1,"error":{"code":-32700,)"},
  };
  for (const Case& c : cases) {
    const std::string reply = Ask(*client, Envelope("1", c.method, c.params));
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.method;
  }
  EXPECT_EQ(Ask(*client, Envelope("2", "Test.holding")), Result("2", "{}"))
      << "no refused call reached the backend";
}

TEST_F(AllowedMethods, UnsetOrEmptyRelaysEveryMethod) {
  for (const std::string& list : {std::string(), std::string("[]")}) {
    auto client = Start(list);
    ASSERT_TRUE(client);
    EXPECT_EQ(Ask(*client, Envelope("1", "Test.echo", R"(["a"])")),
              Result("1", R"({"result":"a"})"));
    EXPECT_EQ(Ask(*client, Envelope("2", "Test.hold", R"(["1","t"])")),
              Result("2", R"({"result":"held"})"));
  }
}

}  // namespace
