// WebSocket clients for tests and tools: a Beast client with bounded waits, and a raw socket
// that speaks frames byte by byte for handshake and framing tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "tests/support/ws_frames.h"

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

struct WsMessage {
  bool Binary = false;
  std::string Payload;
};

struct WsRead {
  std::optional<WsMessage> Message;
  // No message and no failure within the wait; the read goes on with the next Read.
  bool TimedOut = false;
  // The code of the server's close frame when the read ended with the closing handshake
  // (1005 for a frame without code), 1006 when the stream ended without one, else 0.
  int CloseCode = 0;
  // The reason the server's close frame carried.
  std::string CloseReason;
  std::string Error;
};

// A client over Beast. Every call waits at most its timeout; a read that times out stays in
// flight and is continued by the next Read, so no message is lost.
class WsClient {
 public:
  static errors::Result<std::unique_ptr<WsClient>> Dial(uint16_t port,
                                                        const std::string& path = "/ws",
                                                        const Headers& headers = {},
                                                        milliseconds timeout = milliseconds(5000));
  ~WsClient();

  errors::Error Send(std::string_view payload, bool binary = false,
                     milliseconds timeout = milliseconds(5000));
  WsRead Read(milliseconds timeout = milliseconds(5000));
  errors::Error Ping(std::string_view payload = {}, milliseconds timeout = milliseconds(5000));
  errors::Error Pong(std::string_view payload = {}, milliseconds timeout = milliseconds(5000));
  // The closing handshake with `code`; returns the code of the server's answer.
  errors::Result<int> Close(uint16_t code, std::string_view reason = {},
                            milliseconds timeout = milliseconds(5000));
  // Pings and pongs from the server seen so far (they are seen while reading).
  int PingsReceived() const;
  int PongsReceived() const;

  struct State;

 private:
  explicit WsClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A frame as the server sends it (unmasked).
struct Frame {
  uint8_t Opcode = 0;
  bool Fin = true;
  std::string Payload;
  // The status code of a close frame; 1005 when it carries none.
  int CloseCode() const;
};

// A handshake request for `path` on the loopback host, with `headers` added after the standard
// ones (a header given here with an empty value removes the standard one of that name).
std::string UpgradeRequest(const std::string& path, const Headers& headers = {});

// A blocking loopback TCP connection with bounded waits.
class RawConn {
 public:
  static errors::Result<std::unique_ptr<RawConn>> Dial(uint16_t port);
  // Dials, trying again every 50 ms for 5 s while a gateway is starting, then sends `request`
  // and leaves the answer's head in `head`; null when it never connected.
  static std::unique_ptr<RawConn> DialAndSend(uint16_t port, std::string_view request,
                                              std::string& head);
  ~RawConn();

  errors::Error Write(std::string_view bytes);
  // Reads until the received bytes hold "\r\n\r\n"; returns the head, keeping what follows.
  std::string ReadHead(milliseconds timeout = milliseconds(5000));
  // Sends UpgradeRequest(path, headers) and reads the answer's head.
  std::string Upgrade(const std::string& path = "/ws", const Headers& headers = {},
                      milliseconds timeout = milliseconds(5000));
  // Exactly `n` bytes, or what arrived before the wait ended or the peer closed.
  std::string ReadBytes(size_t n, milliseconds timeout = milliseconds(5000));
  // The next whole frame, or none when the wait ends or the peer closed first.
  std::optional<Frame> ReadFrame(milliseconds timeout = milliseconds(5000));
  // Everything until the peer closes; none when it has not closed within the wait.
  std::optional<std::string> ReadToClose(milliseconds timeout = milliseconds(5000));
  // True once the peer has closed (or reset) the connection.
  bool PeerClosed() const { return peerClosed_; }
  // The bytes that have arrived and are not read yet, the socket's included.
  size_t Unread() const;
  // Ends our sending side without a close frame.
  void ShutdownWrite();
  // Drops the connection with a TCP reset.
  void Reset();

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  // Reads once into pending_; false when the wait ended or the peer closed.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool peerClosed_ = false;
};

}  // namespace testsupport
