// A blocking TCP client for tests over loopback: connect, send raw bytes, and read with a time
// limit — until the peer closes, an exact count, or one HTTP/1.x response.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace testsupport {

// One HTTP/1.x response as it came off the wire.
struct HttpResponse {
  int status = 0;
  std::string head;  // status line and fields, through the empty line
  std::string body;

  // The value of the first field named `name` (letter case ignored), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Raw() const { return head + body; }
};

class RawTcp {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kDefaultTimeout{5000};

  RawTcp() = default;
  ~RawTcp();
  RawTcp(RawTcp&& other) noexcept;
  RawTcp& operator=(RawTcp&& other) noexcept;
  RawTcp(const RawTcp&) = delete;
  RawTcp& operator=(const RawTcp&) = delete;

  // Connects to a numeric IPv4 or IPv6 address ("127.0.0.1", "::1").
  errors::Error Connect(const std::string& host, uint16_t port, Duration timeout = kDefaultTimeout);
  errors::Error Send(std::string_view bytes);
  // Ends the sending direction; reading goes on.
  void ShutdownWrite();
  void Close();

  // Everything until the peer closes or `timeout` passes, bytes held back by earlier reads first.
  std::string ReadUntilClose(Duration timeout = kDefaultTimeout);
  errors::Result<std::string> ReadExactly(size_t count, Duration timeout = kDefaultTimeout);
  // One response: the head, then Content-Length bytes of body (none for 1xx, 204 and 304, nor
  // when `headRequest`), or everything until close when no length is given. Chunked bodies are
  // not decoded: they fail. Bytes past the response are kept for the next read.
  errors::Result<HttpResponse> ReadResponse(Duration timeout = kDefaultTimeout,
                                            bool headRequest = false);
  // True once a read has seen the peer's end of stream (or a reset).
  bool PeerClosed() const { return peerClosed_; }
  int Fd() const { return fd_; }

 private:
  // Appends what arrives next to buffer_; fails at the deadline or the peer's end of stream.
  errors::Error fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool peerClosed_ = false;
  std::string buffer_;
};

}  // namespace testsupport
