// Noticing the peer leave while no read is in flight.
#include "websocket/websocket_connection_impl.h"

#include "websocket/peer_gone.h"

namespace websocket {
namespace {

// How often a watch looks for the peer's leaving behind a message that waits unread.
constexpr auto kHangUpRecheck = std::chrono::milliseconds(200);

}  // namespace

void websocketConnection::WatchHangUp(std::function<void()> gone) {
  hangUp_ = std::move(gone);
  continueHangUpWatch(settleHangUp());
}

// Decides from what is buffered or waiting in the socket, taking none of it: Over when the
// watch is over, because the peer left (`hangUp_` has run) or sent something else that is not
// followed by its leaving so far. Bytes of a message that wait keep the watch going on a timer,
// since a reset or the end of the stream behind them shows only to a look of its own, and a
// wait for readability would be woken at once by the bytes themselves.
websocketConnection::Watch websocketConnection::settleHangUp() {
  if (failure_ || !socket_.is_open()) return hungUp();
  // What is buffered begins with a frame's header, or with the first part of one.
  if (consumed_ < in_.size()) {
    return IsCloseHeader(in_[consumed_]) ? hungUp() : goneBehindData();
  }
  char first = 0;
  const ssize_t n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  // A look that found something, or took a pending failure, is news the next read must not
  // sleep through.
  if (n >= 0 || !WouldBlock(errno)) drained_ = false;
  if (n == 0) return hungUp();
  if (n < 0) return WouldBlock(errno) ? Watch::WaitReadable : hungUp();
  return IsCloseHeader(first) ? hungUp() : goneBehindData();
}

bool websocketConnection::IsCloseHeader(char first) {
  return (static_cast<uint8_t>(first) & 0x0F) == CloseMessage;
}

// A message waits unread. A peer that has left behind it is taken at its word: the read that
// comes fails as reading would have ended, and the message it left is never handed out.
websocketConnection::Watch websocketConnection::goneBehindData() {
  const PeerGone gone = PeerGoneBehindData(socket_.native_handle());
  if (!gone.Gone) return Watch::Recheck;
  if (gone.Error != 0) {
    setFailure(errors::New("websocket: read: " +
                           error_code(gone.Error, boost::system::system_category()).message()));
  } else {
    CloseError close{CloseAbnormalClosure, "unexpected EOF"};
    errors::Error err = errors::New(close.Message());
    setFailure(std::move(err), std::move(close));
  }
  return hungUp();
}

websocketConnection::Watch websocketConnection::hungUp() {
  if (std::function<void()> gone = std::exchange(hangUp_, nullptr)) gone();
  return Watch::Over;
}

void websocketConnection::continueHangUpWatch(Watch next) {
  if (next == Watch::WaitReadable) armHangUpWait();
  if (next == Watch::Recheck) armHangUpRecheck();
}

// One wait at most: a watch that ended meanwhile finds nothing to do when it completes, and a
// new watch takes the wait over.
void websocketConnection::armHangUpWait() {
  if (hangUpWaiting_) return;
  hangUpWaiting_ = true;
  AsyncWaitReadable(socket_, [weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->hangUpWaiting_ = false;
    // The wait has taken the poller's news of the socket: the next read asks the socket first.
    if (!ec) self->drained_ = false;
    if (!self->hangUp_) return;
    if (ec) {
      self->hungUp();
      return;
    }
    self->continueHangUpWatch(self->settleHangUp());
  });
}

// As armHangUpWait, on a timer: one look every kHangUpRecheck while a message waits.
void websocketConnection::armHangUpRecheck() {
  if (hangUpRechecking_) return;
  hangUpRechecking_ = true;
  if (!hangUpTimer_) hangUpTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  hangUpTimer_->expires_after(kHangUpRecheck);
  hangUpTimer_->async_wait([weak = weak_from_this()](error_code) {
    auto self = weak.lock();
    if (!self) return;
    self->hangUpRechecking_ = false;
    if (self->hangUp_) self->continueHangUpWatch(self->settleHangUp());
  });
}

}  // namespace websocket
