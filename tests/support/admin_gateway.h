// The real gateway beside a test backend of its own, with its admin listener on: the start of
// every end-to-end test that reads the gateway's metrics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/test_backend.h"

namespace testsupport {

struct AdminGateway {
  std::unique_ptr<TestBackend> backend;
  uint16_t port = 0;
  uint16_t adminPort = 0;
  // Null, after a test failure, when the backend or the gateway did not start.
  std::unique_ptr<Process> gateway;
};

// Starts a test backend, then in `dir` the gateway that calls it with `grpc` as further members
// of its "gRpc" section (each after a comma) and `sections` as further top-level members (each
// after a comma), its admin listener on a port of its own.
AdminGateway StartAdminGateway(const std::string& dir, const std::string& grpc = "",
                               const std::string& sections = "");

}  // namespace testsupport
