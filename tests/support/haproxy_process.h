// HAProxy from the distribution in front of gateways, set up by examples/haproxy.cfg, for
// end-to-end tests that go through a proxy as deployments do.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/support/process.h"

namespace testsupport {

// Where HAProxy listens and where examples/haproxy.cfg sends it: each gateway's WebSocket port
// and the port of its admin listener, which HAProxy asks for "/readyz". A gateway that is not
// running is taken out after its failed checks.
struct ProxiedGateways {
  uint16_t Front = 0;
  uint16_t Gateway1 = 0;
  uint16_t Admin1 = 0;
  uint16_t Gateway2 = 0;
  uint16_t Admin2 = 0;
};

// HAProxy in the foreground with examples/haproxy.cfg and the loopback addresses of `ports`,
// once its front port accepts connections (within 10 s); without that, a test failure that shows
// its output, and null.
std::unique_ptr<Process> StartHAProxy(const ProxiedGateways& ports);

}  // namespace testsupport
