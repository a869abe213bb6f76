/*
 * Starts HAProxy with its addresses passed through the environment, then polls the front port
 * until a connection succeeds. The caller owns the running process; on failure it is stopped when
 * the local pointer goes out of scope.
 */
#include "tests/support/haproxy_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using Millis = std::chrono::milliseconds;

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One connection attempt, closed at once; a refused one means that nothing listens yet.
bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return accepted;
}

}  // namespace

std::unique_ptr<Process> StartHAProxy(const ProxiedGateways& ports) {
  ProcessOptions options;
  options.program = KOLVANTA_HAPROXY;
  // "-db" keeps HAProxy in the foreground, so the child started here stays the one to watch and
  // stop.
  options.args = {"-db", "-f", KOLVANTA_HAPROXY_CONFIG};
  // Inherited KOLVANTA_ variables are dropped first, so they cannot compete with these values.
  options.env = Environment({"KOLVANTA_"}, {"KOLVANTA_FRONT=" + Loopback(ports.Front),
                                            "KOLVANTA_GATEWAY1=" + Loopback(ports.Gateway1),
                                            "KOLVANTA_ADMIN1=" + std::to_string(ports.Admin1),
                                            "KOLVANTA_GATEWAY2=" + Loopback(ports.Gateway2),
                                            "KOLVANTA_ADMIN2=" + std::to_string(ports.Admin2)});
  auto [haproxy, err] = Process::Start(options);
  if (err) {
    ADD_FAILURE() << "cannot start haproxy: " << err.Text();
    return nullptr;
  }
  // 200 attempts with 50 ms between them make up the 10 s.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (Accepts(ports.Front)) return std::move(haproxy);
    // A zero timeout only polls: a status, even exit code 0, means that HAProxy has ended and will
    // not listen.
    if (haproxy->Wait(Millis(0))) break;
    std::this_thread::sleep_for(Millis(50));
  }
  ADD_FAILURE() << "haproxy does not listen on " << ports.Front << ":\n"
                << haproxy->Output(Stream::Stdout) << haproxy->Output(Stream::Stderr);
  return nullptr;
}

}  // namespace testsupport
