// Whether the peer of a TCP socket has left while bytes it sent still wait unread: the kernel
// reports a reset and the end of the stream beside pending data, which a peek at the first byte
// cannot see past.
#pragma once

namespace websocket {

struct PeerGone {
  bool Gone = false;
  // With Gone: the socket's error (a reset), or 0 for the end of the peer's stream.
  int Error = 0;
};

// Asks the kernel about `fd` without taking any byte and without waiting.
PeerGone PeerGoneBehindData(int fd);

}  // namespace websocket
