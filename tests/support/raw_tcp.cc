/*
 * Keeps one TCP socket and reads from it through poll, so that a silent peer cannot hold a read
 * past its time limit. The readers share buffer_: fill appends whatever one recv delivers, and
 * they cut their part off the front, leaving any surplus for the next read. A reader turns its
 * timeout into one deadline at the start, so a trickle of small arrivals does not extend it.
 * Connect comes first and discards bytes left from an earlier connection.
 */
#include "tests/support/raw_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". A deadline already past
// thus still gives one look at what has arrived.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Reads errno, so it has to come before any other call that may change it.
errors::Error SystemError(const char* what) {
  return errors::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// Starts at the first CRLF, so the status line is never taken for a field. In "HTTP/1.1 200
// OK\r\nA: b\r\n\r\n" the first CRLF is at 15, the field runs from 17 to 21, and the value " b"
// loses its leading blank. An empty line ends the search.
std::string HttpResponse::Header(std::string_view name) const {
  size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    size_t start = line + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string_view field(head.data() + start, end - start);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos && EqualFold(field.substr(0, colon), name)) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return std::string(value);
    }
    line = end;
  }
  return {};
}

// Tells a field that is present but empty from an absent one, which Header cannot. The CRLF before
// and the colon after pin the whole name: "Length" does not match "Content-Length:".
bool HttpResponse::HasHeader(std::string_view name) const {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string headLower = head;
  for (auto& c : headLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return headLower.find("\r\n" + lower + ":") != std::string::npos;
}

RawTcp::~RawTcp() { Close(); }

// Leaves -1 behind, so the moved-from object's destructor does not close the descriptor now owned
// here.
RawTcp::RawTcp(RawTcp&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peerClosed_(other.peerClosed_),
      buffer_(std::move(other.buffer_)) {}

RawTcp& RawTcp::operator=(RawTcp&& other) noexcept {
  // Without this check a self-move would close the very socket it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    peerClosed_ = other.peerClosed_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

errors::Error RawTcp::Connect(const std::string& host, uint16_t port, Duration timeout) {
  Close();
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return errors::New("not a numeric address: " + host);
  }
  // Non-blocking, so connect returns at once with EINPROGRESS and the poll below can apply the
  // timeout.
  fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return SystemError("socket");
  peerClosed_ = false;
  buffer_.clear();
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) return SystemError("connect");
    pollfd waiter{fd_, POLLOUT, 0};
    if (poll(&waiter, 1, static_cast<int>(timeout.count())) != 1) {
      return errors::New("connect: timed out");
    }
    // A failed attempt also wakes the poll; SO_ERROR holds the actual outcome, moved into errno
    // for SystemError.
    int failure = 0;
    socklen_t size = sizeof(failure);
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) {
      errno = failure;
      return SystemError("connect");
    }
  }
  // Blocking from here: sends complete whole, reads wait in poll with their own deadline.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  return {};
}

errors::Error RawTcp::Send(std::string_view bytes) {
  if (fd_ < 0) return errors::New("send: not connected");
  while (!bytes.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("send");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void RawTcp::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// Can be called repeatedly. Leaves buffer_ alone, so bytes already received can still be read.
void RawTcp::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Returns after one successful recv, however small, so callers loop until they have enough.
errors::Error RawTcp::fill(Clock::time_point deadline) {
  if (fd_ < 0) return errors::New("read: not connected");
  if (peerClosed_) return errors::New("read: connection closed by peer");
  for (;;) {
    pollfd waiter{fd_, POLLIN, 0};
    int ready = poll(&waiter, 1, RemainingMs(deadline));
    // An interrupted wait starts over with only the time still left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SystemError("poll");
    if (ready == 0) return errors::New("read: timed out");
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      peerClosed_ = true;
      return errors::New(n == 0 ? "read: connection closed by peer" : "read: connection reset");
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return {};
  }
}

std::string RawTcp::ReadUntilClose(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  // A set error is true, so this ends on a timeout as well as on a close; PeerClosed tells the two
  // apart.
  while (!fill(deadline)) {
  }
  return std::exchange(buffer_, std::string());
}

errors::Result<std::string> RawTcp::ReadExactly(size_t count, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (buffer_.size() < count) {
    // On failure the bytes received so far stay in buffer_.
    if (errors::Error error = fill(deadline)) return {{}, error};
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return {bytes, {}};
}

errors::Result<HttpResponse> RawTcp::ReadResponse(Duration timeout, bool headRequest) {
  auto deadline = Clock::now() + timeout;
  size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (errors::Error error = fill(deadline)) return {{}, error};
  }
  HttpResponse response;
  response.head = buffer_.substr(0, headEnd + 4);
  buffer_.erase(0, headEnd + 4);
  // "HTTP/1.1 200" is 12 characters long, with the status code at offset 9; atoi stops at the
  // space after it.
  if (response.head.size() < 12 || response.head.compare(0, 5, "HTTP/") != 0) {
    return {response, errors::New("not an HTTP response: " + response.head)};
  }
  response.status = std::atoi(response.head.c_str() + 9);
  if (!response.Header("Transfer-Encoding").empty()) {
    return {response, errors::New("chunked bodies are not supported")};
  }
  bool noBody =
      headRequest || response.status < 200 || response.status == 204 || response.status == 304;
  if (noBody) return {response, {}};
  if (response.HasHeader("Content-Length")) {
    size_t length = std::stoul(response.Header("Content-Length"));
    while (buffer_.size() < length) {
      if (errors::Error error = fill(deadline)) return {response, error};
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return {response, {}};
  }
  // Only the time left over from the head is granted to the body.
  response.body = ReadUntilClose(std::chrono::duration_cast<Duration>(deadline - Clock::now()));
  if (!peerClosed_) return {response, errors::New("read: timed out before the end of the body")};
  return {response, {}};
}

}  // namespace testsupport
