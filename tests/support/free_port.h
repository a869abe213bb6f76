// A loopback port for a process that a test starts and that cannot be told to use port 0.
//
// A port the kernel hands out for port 0 is free only until someone else binds it, and with the
// whole suite running in parallel someone else often does before the test's process has started:
// every test backend and every listener on port 0 takes one from the same ephemeral range. So the
// port is chosen below that range, where the kernel never hands one out, and claimed for the life
// of the test process in a lock file that every test process shares, so that tests running beside
// it do not choose it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace testsupport {

namespace freeport {

inline constexpr uint16_t kLowest = 15000;
inline constexpr const char* kLockFile = "/tmp/kolvanta-test-ports.lock";

// Whether 127.0.0.1:`port` can be bound now; with port 0, the port the kernel chose, or 0.
inline uint16_t Bind(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// The lowest port of the kernel's ephemeral range.
inline int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 0;
}

// Claims `port` among all test processes until this one exits: a lock on its byte of the shared
// lock file. False when another process, or this one, claimed it before.
inline bool Claim(uint16_t port) {
  static std::mutex mu;
  static std::set<uint16_t> claimed;
  static const int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  std::lock_guard<std::mutex> lock(mu);
  if (fd < 0 || claimed.count(port) > 0) return false;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = port;
  range.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &range) != 0) return false;
  claimed.insert(port);
  return true;
}

}  // namespace freeport

// A loopback port that is free now and that no other test process chose; when the ephemeral
// range leaves no room below it, one the kernel hands out, free only a moment ago.
inline uint16_t FreePort() {
  const int high = freeport::EphemeralLow() - 1;
  if (high - freeport::kLowest >= 1000) {
    static std::mutex mu;
    static std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int> pick(freeport::kLowest, high);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      uint16_t port;
      {
        std::lock_guard<std::mutex> lock(mu);
        port = static_cast<uint16_t>(pick(random));
      }
      if (freeport::Bind(port) != 0 && freeport::Claim(port)) return port;
    }
  }
  return freeport::Bind(0);
}

}  // namespace testsupport
