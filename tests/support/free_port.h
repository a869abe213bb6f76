// A loopback port for a process that a test starts and that cannot be told to use port 0.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>

namespace testsupport {

// A loopback port that was free a moment ago. Taken below the kernel's ephemeral range (32768 and
// up by default), where the outgoing connections of tests running in parallel take their local
// ports: a port picked there could be taken by such a connection before the test's process
// binds it. Each call of a process moves on from the last one, from a random start.
inline uint16_t FreePort() {
  constexpr uint16_t kFirst = 20000;
  constexpr uint16_t kCount = 12000;
  static std::atomic<uint32_t> next{std::random_device{}() % kCount};
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(kFirst + next.fetch_add(1) % kCount);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (free) return port;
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
