// A raw WebSocket peer over a blocking TCP socket, for batteries that must send what no proper
// client would: bad frames, chopped frames, huge length fields, endless fragments.
#pragma once

#include "tests/support/ws_frames.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace conformance {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// One frame as the server sent it.
struct Frame {
  uint8_t Opcode = 0;
  bool Fin = true;
  uint8_t Rsv = 0;
  bool Masked = false;
  std::string Payload;
  // The status code of a close frame; 1005 when it carries none.
  int CloseCode() const;
  std::string CloseReason() const;
};

using testsupport::ClosePayload;
using testsupport::EncodeFrame;

// A handshake request; a header in `headers` replaces the standard one of the same name (any
// letter case), and an empty value removes it.
std::string UpgradeRequest(const std::string& host, const std::string& path,
                           const Headers& headers = {});

// What the server did until it closed the connection or the wait ended.
struct Outcome {
  std::vector<Frame> Frames;
  // The server closed the TCP connection (FIN or reset).
  bool Closed = false;
  // Bytes that did not make a whole frame.
  size_t Trailing = 0;
};

class Peer {
 public:
  // Connects to a numeric address or a name that resolves to a loopback address.
  static errors::Result<std::unique_ptr<Peer>> Dial(const std::string& host, uint16_t port,
                                                    milliseconds timeout = milliseconds(3000));
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  errors::Error Send(std::string_view bytes);
  // Sends `bytes` in pieces of `chunk` bytes with a flush in between.
  errors::Error SendChopped(std::string_view bytes, size_t chunk);
  // Sends without waiting for room; returns how much went out (0 when the socket is full).
  size_t TrySend(std::string_view bytes);

  // The response head through its empty line; empty when none came within the wait.
  std::string ReadHead(milliseconds timeout = milliseconds(3000));
  // Sends the handshake and reads the head; true when it is a 101.
  bool Upgrade(const std::string& host, const std::string& path, const Headers& headers = {},
               milliseconds timeout = milliseconds(3000));

  std::optional<Frame> ReadFrame(milliseconds timeout);
  // Frames until the server closes the connection or the wait ends.
  Outcome ReadToClose(milliseconds timeout);
  // Drains whatever arrived without waiting; false when the peer has closed.
  bool Drain();
  bool PeerClosed() const { return peerClosed_; }
  // Bytes received but not yet read as frames or heads.
  const std::string& Pending() const { return pending_; }

  void ShutdownWrite();
  void SetReceiveBuffer(int bytes);
  int Fd() const { return fd_; }

 private:
  explicit Peer(int fd) : fd_(fd) {}
  bool fill(Clock::time_point deadline);
  std::optional<Frame> takeFrame();

  int fd_ = -1;
  std::string pending_;
  bool peerClosed_ = false;
};

// Status code of an HTTP response head; 0 when it is none.
int HeadStatus(std::string_view head);
// The value of header `name` in a response head (any letter case), or none.
std::optional<std::string> HeadHeader(std::string_view head, std::string_view name);

}  // namespace conformance
