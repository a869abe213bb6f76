/*
 * Starts the backend before the gateway, whose configuration needs the backend's port, and puts
 * the admin listener in as one more top-level section.
 */
#include "tests/support/admin_gateway.h"

#include <gtest/gtest.h>

#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"

namespace testsupport {

AdminGateway StartAdminGateway(const std::string& dir, const std::string& grpc,
                               const std::string& sections) {
  AdminGateway started;
  started.backend = TestBackend::Start();
  if (!started.backend) {
    // ADD_FAILURE lets the test run on, so callers must check `gateway`, which is still null here.
    ADD_FAILURE() << "the test backend did not start";
    return started;
  }
  started.port = FreePort();
  started.adminPort = FreePort();
  started.gateway = StartGateway(
      dir,
      GatewayConfig(started.port, LoopbackBackend(started.backend->Port()) + grpc,
                    R"(,"admin":{"Port":)" + std::to_string(started.adminPort) + "}" + sections));
  return started;
}

}  // namespace testsupport
