// The demo backend (examples/demo_backend.cc) as a child process on a free loopback port, for
// the tests of the demo itself.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/support/process.h"

namespace testsupport {

struct DemoBackendProcess {
  std::unique_ptr<Process> process;
  uint16_t port = 0;
};

// Starts it on a port of its choosing and reads that port from its ready line; a test failure
// and a null process when the line does not come within 10 s.
DemoBackendProcess StartDemoBackend();

}  // namespace testsupport
