// The envelopes of protocol "stream" as a client sends them and as the gateway answers, and the
// start of a gateway with the protocol on beside a test backend of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/backend_reports.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace streamtest {

using Millis = std::chrono::milliseconds;

// Opens a stream of the test backend's `method` under the raw id `id`.
inline std::string Open(const std::string& id, const std::string& method,
                        const std::string& params = "[]") {
  return R"({"protocol":"stream","id":)" + id + R"(,"body":{"method":"Test.)" + method +
         R"(","params":)" + params + "}}";
}

inline std::string Cancel(const std::string& id) {
  return R"({"protocol":"stream","id":)" + id + R"(,"body":{"cancel":true}})";
}

inline std::string ResultOf(const std::string& id, const std::string& result) {
  return R"({"protocol":"stream","id":)" + id + R"(,"body":{"result":")" + result + R"("}})";
}

inline std::string Done(const std::string& id) {
  return R"({"protocol":"stream","id":)" + id + R"(,"body":{"done":true}})";
}

// The failed end of gRPC status `name` (`code`) with `message`.
inline std::string Failed(const std::string& id, const std::string& name, int code,
                          const std::string& message) {
  return R"({"protocol":"stream","id":)" + id +
         R"(,"error":{"code":-32000,"message":"rpc error: code = )" + name + " desc = " + message +
         R"(","data":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("}},"body":null})";
}

// The gateway with protocol "stream" on, beside a test backend of its own.
class StreamGateway : public ::testing::Test {
 protected:
  // `stream` is the members of the "stream" section beside Enabled (each after a comma),
  // `grpc` further members of "gRpc", `sections` further top-level members (each after a comma).
  void Start(const std::string& stream = "", const std::string& grpc = "",
             const std::string& sections = "") {
    backend_ = testsupport::TestBackend::Start();
    ASSERT_NE(backend_, nullptr);
    port_ = testsupport::FreePort();
    gateway_ = testsupport::StartGateway(
        dir_.path(),
        testsupport::GatewayConfig(port_, testsupport::LoopbackBackend(backend_->Port()) + grpc,
                                   R"(,"stream":{"Enabled":true)" + stream + "}" + sections));
    ASSERT_TRUE(gateway_);
  }

  std::unique_ptr<testsupport::WsClient> Dial() { return testsupport::DialGateway(port_); }

  // The next message's payload within `wait`; a test failure and "" when none comes.
  static std::string Next(testsupport::WsClient& client, Millis wait = Millis(10000)) {
    testsupport::WsRead read = client.Read(wait);
    if (!read.Message) {
      ADD_FAILURE() << "no message: " << read.Error << " close " << read.CloseCode;
      return "";
    }
    return read.Message->Payload;
  }

  // Whether the backend's report `report` lists `tag` within 10 s.
  bool Reported(const std::string& report, const std::string& tag) {
    return testsupport::BackendReports(backend_->Port()).WaitFor(report, tag);
  }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> gateway_;
};

}  // namespace streamtest
