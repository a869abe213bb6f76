/*
 * Polls once with a zero timeout and, when an error is flagged, fetches it through SO_ERROR, a
 * read that also clears it on the socket.
 */
#include "websocket/peer_gone.h"

#include <poll.h>
#include <sys/socket.h>

namespace websocket {

PeerGone PeerGoneBehindData(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) != 1) return {};
  if ((watched.revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0) return {};
  PeerGone gone{true, 0};
  if ((watched.revents & POLLERR) != 0) {
    socklen_t size = sizeof gone.Error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &gone.Error, &size) != 0) gone.Error = 0;
  }
  return gone;
}

}  // namespace websocket
