// Loopback TCP round trip: one byte back and forth between two threads of this process over a
// 127.0.0.1 connection, as the yardstick for what one extra hop between processes costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bench/load/command_line.h"
#include "bench/load/latency_histogram.h"
#include "bench/load/load_window.h"

namespace {

// One round trip: the read blocks until the echoed byte is back, so at most one byte is under way.
bool Exchange(int fd, char* byte) { return write(fd, byte, 1) == 1 && read(fd, byte, 1) == 1; }

void Echo(int fd) {
  char byte = 0;
  // Runs until the other end closes, when read returns 0; Main relies on this to end the thread.
  while (read(fd, &byte, 1) == 1 && write(fd, &byte, 1) == 1) {
  }
}

int Main(int argc, char** argv) {
  bench::CommandLine flags(argc, argv);
  if (!flags.Unknown({"rounds", "warmup"}).empty()) {
    std::fprintf(stderr, "usage: tcp_rtt [--rounds 20000] [--warmup 2000]\n");
    return 2;
  }
  long long rounds = flags.Int("rounds", 20000);
  long long warmup = flags.Int("warmup", 2000);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one. getsockname then writes the chosen port into this
  // same structure, which connect uses below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("tcp_rtt: listen");
    return 1;
  }
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // Succeeds before accept is called, because the kernel completes the connection into the listen
  // queue. That is why one thread can do both in turn.
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("tcp_rtt: connect");
    return 1;
  }
  int server = accept(listener, nullptr, nullptr);
  int one = 1;
  // Both ends send single bytes, so both turn off Nagle's algorithm, which could otherwise hold
  // small writes back and distort the timing.
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo(Echo, server);

  bench::LatencyHistogram latency;
  char byte = 'x';
  for (long long i = 0; i < warmup + rounds; ++i) {
    int64_t sent = bench::NowNanos();
    if (!Exchange(client, &byte)) {
      std::perror("tcp_rtt: exchange");
      return 1;
    }
    // With the defaults 22000 exchanges run, and the first 2000 go unrecorded.
    if (i >= warmup) latency.Record(static_cast<uint64_t>(bench::NowNanos() - sent));
  }
  // The order matters: closing the client ends the echo loop, so the join can return; joining
  // first would wait forever. The server socket stays open until the thread that uses it has
  // ended.
  close(client);
  echo.join();
  close(server);
  close(listener);

  std::printf(
      "{\"tool\":\"tcp_rtt\",\"rounds\":%llu,\"p50_us\":%.1f,\"p90_us\":%.1f,\"mean_us\":%.1f}\n",
      static_cast<unsigned long long>(latency.Count()), latency.QuantileNanos(0.5) / 1000.0,
      latency.QuantileNanos(0.9) / 1000.0, latency.MeanNanos() / 1000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
