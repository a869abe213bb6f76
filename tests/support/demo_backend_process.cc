/*
 * Launches the demo backend with port 0 and learns the real port from its standard output, so the
 * caller gets the process and its port together.
 */
#include "tests/support/demo_backend_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

DemoBackendProcess StartDemoBackend() {
  ProcessOptions options;
  options.program = KOLVANTA_DEMO_BACKEND;
  options.args = {"--port", "0"};
  options.env = Environment({});
  auto [process, err] = Process::Start(options);
  if (err) {
    ADD_FAILURE() << err.Text();
    return {};
  }
  std::optional<std::string> line = process->WaitForLine(Stream::Stdout, "listening on port [0-9]+",
                                                         std::chrono::milliseconds(10000));
  if (!line) {
    ADD_FAILURE() << "the demo backend did not start: " << process->Output(Stream::Stderr);
    return {};
  }
  // The number must end the line: in "listening on port 4711" the last space is at index 17, so
  // atoi reads from index 18.
  const auto port = static_cast<uint16_t>(std::atoi(line->c_str() + line->rfind(' ') + 1));
  return {std::move(process), port};
}

}  // namespace testsupport
