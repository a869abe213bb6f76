// memory.TrimInterval at the real binary: after many WebSocket clients have gone, the gateway
// hands the memory they freed back to the system, and says so.
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Stream;
using Millis = std::chrono::milliseconds;

// VmRSS of process `pid` in KiB; 0 when it cannot be read.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

size_t LinesMatching(const testsupport::Process& process, const std::string& pattern) {
  size_t n = 0;
  for (const std::string& line : process.Lines(Stream::Stderr)) {
    if (std::regex_search(line, std::regex(pattern))) ++n;
  }
  return n;
}

TEST(MemoryTrim, FreedMemoryGoesBackAfterManyClientsHaveGone) {
  constexpr size_t kClients = 2000;
  testenv::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  auto gateway = testsupport::StartGateway(
      dir.path(),
      testsupport::GatewayConfig(port, testsupport::LoopbackBackend(testsupport::FreePort()),
                                 R"(,"memory":{"TrimInterval":1})"));
  ASSERT_TRUE(gateway);
  ASSERT_TRUE(testsupport::DialGateway(port));

  std::vector<std::unique_ptr<testsupport::RawConn>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    auto [conn, err] = testsupport::RawConn::Dial(port);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(conn->Upgrade().find("HTTP/1.1 101"), std::string::npos) << i;
    clients.push_back(std::move(conn));
  }
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return LinesMatching(*gateway, "Client have been connected$") >= kClients + 1; },
      Millis(20000)));
  // The input of the test: the trimmer looks once a second, and must see the clients at least
  // once before they go, or there is no fall to answer.
  std::this_thread::sleep_for(Millis(2500));
  [[maybe_unused]] const long highKiB = ResidentKiB(gateway->Pid());
  ASSERT_GT(highKiB, 0);

  clients.clear();
  std::optional<std::string> line = gateway->WaitForLine(
      Stream::Stderr, "Memory returned after clients fell from", Millis(20000));
  ASSERT_TRUE(line) << gateway->Output(Stream::Stderr).substr(0, 2000);
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(
      *line, parts,
      std::regex(R"(fell from (\d+) to (\d+): RSS ([0-9.]+) MiB to ([0-9.]+) MiB in [0-9.]+ ms$)")))
      << *line;
  // The probing client of DialGateway has gone already, or is counted with the others.
  EXPECT_GE(std::stoul(parts[1]), kClients);
  EXPECT_LE(std::stoul(parts[2]) + 256, std::stoul(parts[1]));
#ifndef KOLVANTA_SANITIZED
  EXPECT_LT(std::stod(parts[4]), std::stod(parts[3])) << *line;
  EXPECT_LT(ResidentKiB(gateway->Pid()), highKiB) << *line;
#endif
}

}  // namespace
