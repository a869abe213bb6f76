/*
 * Drives one non-blocking TCP socket as a raw WebSocket client and parses what comes back. Dial
 * hands out a connected Peer, and Upgrade or Send with ReadHead then performs the handshake before
 * frames are read. Received bytes pass through fill into pending_, from which heads and frames are
 * cut, so the readers share that buffer and bytes left by one are seen by the next. Waiting reads
 * take one deadline for the whole call. Once fill has seen the connection end, it reads no more,
 * but buffered bytes can still be parsed.
 */
#include "tests/conformance/wire.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace conformance {

int Frame::CloseCode() const {
  if (Payload.size() < 2) return 1005;
  // Big-endian: bytes 0x03 0xEA give 3 * 256 + 234 = 1002. Without the casts a signed char of 0xEA
  // would be negative and spoil the result.
  return (static_cast<unsigned char>(Payload[0]) << 8) | static_cast<unsigned char>(Payload[1]);
}

std::string Frame::CloseReason() const { return Payload.size() > 2 ? Payload.substr(2) : ""; }

std::string UpgradeRequest(const std::string& host, const std::string& path,
                           const Headers& headers) {
  Headers all = {{"Host", host},
                 {"Upgrade", "websocket"},
                 {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"Sec-WebSocket-Version", "13"}};
  // Only the standard fields are replaced; any other name given twice is sent twice.
  const size_t standardFields = all.size();
  // A standard name given more than once keeps its last value.
  for (const auto& [name, value] : headers) {
    bool replaced = false;
    for (size_t i = 0; i < standardFields; ++i) {
      auto& [standardName, standardValue] = all[i];
      if (!replaced && strcasecmp(standardName.c_str(), name.c_str()) == 0) {
        standardValue = value;
        replaced = true;
      }
    }
    if (!replaced) all.emplace_back(name, value);
  }
  std::string out = "GET " + path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : all) {
    if (!value.empty()) out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  return out;
}

// Tries the resolved addresses in turn, each with its own timeout, and reports the last failure if
// none connects.
errors::Result<std::unique_ptr<Peer>> Peer::Dial(const std::string& host, uint16_t port,
                                                 milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return {nullptr, errors::New(std::string("resolve: ") + gai_strerror(rc))};
  }
  std::string failure = "connect: no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      failure = std::string("socket: ") + strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof(err);
      // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        rc = 0;
      } else {
        // A poll that timed out leaves err at 0, so a timeout is reported instead.
        errno = err != 0 ? err : ETIMEDOUT;
      }
    }
    if (rc != 0) {
      // Reads errno before close can overwrite it.
      failure = std::string("connect: ") + strerror(errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::freeaddrinfo(found);
    return {std::unique_ptr<Peer>(new Peer(fd)), errors::Error{}};
  }
  ::freeaddrinfo(found);
  return {nullptr, errors::New(failure)};
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

// The socket is non-blocking, so a full buffer is waited out in 50 ms slices until five seconds
// have passed. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
// SIGPIPE.
errors::Error Peer::Send(std::string_view bytes) {
  auto deadline = Clock::now() + milliseconds(5000);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return errors::New("send: timed out");
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    return errors::New(std::string("send: ") + strerror(errno));
  }
  return {};
}

// The chunk must be at least 1, or the loop makes no progress. Ten bytes with a chunk of 4 go out
// as 4, 4 and 2.
errors::Error Peer::SendChopped(std::string_view bytes, size_t chunk) {
  while (!bytes.empty()) {
    size_t n = std::min(chunk, bytes.size());
    if (errors::Error err = Send(bytes.substr(0, n))) return err;
    bytes.remove_prefix(n);
    // Lets each piece leave as its own segment.
    if (!bytes.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return {};
}

// Returns 0 for an error as well as for a full socket.
size_t Peer::TrySend(std::string_view bytes) {
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// True means new bytes were appended. It reads before looking at the clock, so a deadline of now
// still collects what has arrived, which Drain depends on.
bool Peer::fill(Clock::time_point deadline) {
  if (peerClosed_) return false;
  for (;;) {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      pending_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    // A reset counts as closed, just like an orderly end.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      peerClosed_ = true;
      return false;
    }
    auto now = Clock::now();
    if (now >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would become a poll of 0 and give up early; adding 1
    // prevents that.
    int wait =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1);
    if (::poll(&p, 1, wait) <= 0) return false;
  }
}

bool Peer::Drain() {
  while (fill(Clock::now())) {
    // Keeps only a bounded tail: a drained peer does not look at what it got.
    if (pending_.size() > (1u << 20)) pending_.clear();
  }
  return !peerClosed_;
}

std::string Peer::ReadHead(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (std::optional<std::string> head = testsupport::TakeHead(pending_)) return *head;
    if (!fill(deadline)) return {};
  }
}

bool Peer::Upgrade(const std::string& host, const std::string& path, const Headers& headers,
                   milliseconds timeout) {
  if (Send(UpgradeRequest(host, path, headers))) return false;
  return HeadStatus(ReadHead(timeout)) == 101;
}

std::optional<Frame> Peer::takeFrame() {
  std::optional<testsupport::WireFrame> wire = testsupport::TakeFrame(pending_);
  if (!wire) return std::nullopt;
  Frame frame;
  frame.Opcode = wire->Opcode;
  frame.Fin = wire->Fin;
  frame.Rsv = wire->Rsv;
  frame.Masked = wire->Masked;
  frame.Payload = std::move(wire->Payload);
  return frame;
}

// Nothing is returned both on timeout and on close; PeerClosed tells them apart.
std::optional<Frame> Peer::ReadFrame(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto frame = takeFrame()) return frame;
    if (!fill(deadline)) return std::nullopt;
  }
}

Outcome Peer::ReadToClose(milliseconds timeout) {
  Outcome outcome;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    while (auto frame = takeFrame()) outcome.Frames.push_back(std::move(*frame));
    if (!fill(deadline)) break;
  }
  while (auto frame = takeFrame()) outcome.Frames.push_back(std::move(*frame));
  // False here means the wait ran out first.
  outcome.Closed = peerClosed_;
  outcome.Trailing = pending_.size();
  return outcome;
}

void Peer::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Peer::SetReceiveBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

int HeadStatus(std::string_view head) {
  if (head.substr(0, 5) != "HTTP/") return 0;
  size_t space = head.find(' ');
  // In "HTTP/1.1 101" the space is at 8, so the digits at 9 to 11 need a size of at least 12.
  if (space == std::string_view::npos || space + 4 > head.size()) return 0;
  int status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

// Each pass starts at the line break before a header, which skips the status line. The first match
// wins, and the empty line ends the search.
std::optional<std::string> HeadHeader(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    // Comparing the colon's position first rules out names that merely share a prefix, and lines
    // without a colon.
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    pos = end;
  }
  return std::nullopt;
}

}  // namespace conformance
