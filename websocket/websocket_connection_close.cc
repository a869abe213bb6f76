// The closing handshake: our close frame, the peer's answer awaited within a grace, and the read
// the connection makes for itself when nobody else reads that answer.
#include "websocket/websocket_connection_impl.h"

#include "netio/backstop.h"

namespace websocket {
namespace {

// How long the closing handshake waits for the peer to end its side.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// The payload of a close frame with `code` and `reason`; none for 0.
std::string ClosePayload(int code, std::string_view reason = {}) {
  if (code == 0) return {};
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  return payload;
}

}  // namespace

void websocketConnection::BeginClose(int code, std::string_view reason) {
  if (closeSent_ || !socket_.is_open()) return;
  closeSent_ = true;
  sentCloseCode_ = code;
  const std::string payload = ClosePayload(code, reason);
  char header[frame::kMaxServerHeader];
  const std::string_view head(header,
                              frame::EncodeServerHeader(CloseMessage, payload.size(), header));
  size_t sent = 0;
  // Our side of the stream stays open until the peer's close frame has been read (finish ends
  // it then): ending it now, before the peer has even seen our close, lets a proxy in between
  // take the whole tunnel down at once, and what the peer sends meanwhile then comes back to it
  // as a reset, which can destroy our close frame on its way.
  if (!writeFailure() && !sendNow(head, payload, sent)) (void)enqueue(head, payload, sent);
  closeTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  closeTimer_->expires_after(kCloseGrace);
  closeTimer_->async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (self && !ec) (void)self->closeSocket();
  });
  // A read that the caller starts right after this takes the peer's answer itself.
  if (!reading_) {
    asio::post(socket_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->lingerAfterClose();
    });
  }
}

// Sends our close frame with `code` (no code when 0), ends our side and reads what the peer still
// sends until it ends its side too (closing with unread bytes would reset the connection and
// could destroy the close frame on its way), but gives up after kCloseGrace, so that a peer that
// never ends its side cannot keep the connection.
asio::awaitable<void> websocketConnection::finish(int code) {
  const Time giveUp = Clock::now() + kCloseGrace;
  if (!closeSent_) {
    closeSent_ = true;
    sentCloseCode_ = code;
    const std::string payload = ClosePayload(code);
    (void)co_await writeFrame(CloseMessage, payload, giveUp, false);
  }
  error_code ec;
  if (!socket_.is_open()) co_return;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer limit(socket_.get_executor());
  limit.expires_at(giveUp);
  limit.async_wait([weak = weak_from_this()](error_code timerEc) {
    auto self = weak.lock();
    if (!self || timerEc || !self->socket_.is_open()) return;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
  char scratch[512];
  while (socket_.is_open() && Clock::now() < giveUp) {
    const ssize_t n = ::recv(socket_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0 || !WouldBlock(errno)) break;
    co_await AsyncWaitReadable(socket_, netio::Redirect(ec));
    if (ec) break;
  }
  limit.cancel();
  (void)closeSocket();
}

// Nobody would take the peer's answer to our close frame: the connection reads for itself,
// dropping data messages, until the peer's close frame (finish then ends our side and waits for
// the peer's end) or the end of the stream, all within the close timer's grace, and then closes.
// A read asked for meanwhile waits for this one and ends as it did.
void websocketConnection::lingerAfterClose() {
  if (reading_ || lingerEnd_ || failure_ || !socket_.is_open()) return;
  // The client may be gone before this read ends: nothing of it is called from here on.
  pongHandler_ = nullptr;
  // Bounded by the close timer instead.
  readDeadline_ = Time{};
  lingerEnd_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), Time::max());
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), self->readNext(),
                 [self](std::exception_ptr failure, ReadResult) {
                   netio::LogFailure("", failure);
                   self->lingerEnded_ = true;
                   self->lingerEnd_->cancel();
                   (void)self->closeSocket();
                 });
}

// Closing at once would cut off the closing handshake that the connection is ending by itself,
// and could reset the connection over our close frame; it ends within the close timer's grace.
errors::Error websocketConnection::closeUnlessLingering() {
  if (lingerEnd_ && !lingerEnded_) return {};
  return closeSocket();
}

asio::awaitable<ReadResult> websocketConnection::awaitLinger() {
  while (!lingerEnded_) {
    error_code ec;
    co_await lingerEnd_->async_wait(netio::Redirect(ec));
  }
  co_return co_await readNext();
}

}  // namespace websocket
