// A loopback port for a process that a test starts and that cannot be told to use port 0.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace testsupport {

// A loopback port that was free a moment ago. Taken below the kernel's ephemeral range (32768 and
// up by default), where the outgoing connections of tests running in parallel take their local
// ports: a port picked there could be taken by such a connection before the test's process
// binds it. Each pick is random, so that processes picking at the same time rarely meet (a run of
// ports from a random start would overlap another process's run), and a process never gets one
// of the last ports it was given again.
inline uint16_t FreePort() {
  constexpr uint16_t kFirst = 20000;
  constexpr uint16_t kCount = 12000;
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  static std::array<uint16_t, 64> given{};
  static size_t givenNext = 0;
  std::lock_guard<std::mutex> lock(mu);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(kFirst + random() % kCount);
    if (std::find(given.begin(), given.end(), port) != given.end()) continue;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (!free) continue;
    given[givenNext++ % given.size()] = port;
    return port;
  }
  // Everything there is taken: let the kernel choose, as a last resort.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
