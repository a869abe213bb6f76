// Writing: frames straight to the socket when it takes them, the rest queued in order behind
// what is queued already, and the write deadline.
#include "websocket/websocket_connection_impl.h"

namespace websocket {
namespace {

const errors::Error& WriteTimeoutError() {
  static const errors::Error kErr = errors::New("websocket: write: i/o timeout");
  return kErr;
}

}  // namespace

errors::Error websocketConnection::SetWriteDeadline(Time deadline) {
  writeDeadline_ = deadline;
  return {};
}

asio::awaitable<errors::Error> websocketConnection::WriteControl(int64_t type, std::string payload,
                                                                 Time deadline) {
  if (type != PingMessage && type != PongMessage) {
    co_return errors::New("websocket: bad write message type");
  }
  if (payload.size() > frame::kMaxControlPayload) {
    co_return errors::New("websocket: invalid control frame");
  }
  if (closeSent_) co_return errors::New("websocket: close sent");
  co_return co_await writeFrame(static_cast<uint8_t>(type), payload, deadline, false);
}

std::optional<errors::Error> websocketConnection::TryWriteControl(int64_t type,
                                                                  std::string_view payload) {
  // What WriteControl refuses, it refuses with its own words.
  if (type != PingMessage && type != PongMessage) return std::nullopt;
  if (payload.size() > frame::kMaxControlPayload || closeSent_) return std::nullopt;
  if (errors::Error err = writeFailure()) return wakeReadOnFailure(std::move(err));
  char header[frame::kMaxServerHeader];
  const std::string_view head(
      header, frame::EncodeServerHeader(static_cast<uint8_t>(type), payload.size(), header));
  size_t sent = 0;
  if (sendNow(head, payload, sent)) return wakeReadOnFailure(writeFailure());
  if (sent == 0) return std::nullopt;
  // The socket took part of the frame: the rest follows from the queue, before anything else.
  (void)enqueue(head, payload, sent);
  return errors::Error{};
}

// The peer may have left right behind its last pong, which the read has taken without learning
// of the leaving (see readSome), and a ping is then the first to find out: nothing else would
// tell the waiting read, so it is woken to end with the failure.
errors::Error websocketConnection::wakeReadOnFailure(errors::Error err) {
  if (err && reading_) {
    error_code ignored;
    socket_.cancel(ignored);
  }
  return err;
}

asio::awaitable<errors::Error> websocketConnection::WriteMessage(int64_t type,
                                                                 std::string payload) {
  if (writeDeadline_ != Time{} && writeDeadline_ <= Clock::now()) {
    writeTimedOut_ = true;
    (void)closeSocket();
  }
  if (writeTimedOut_) co_return WriteTimeoutError();
  if (closeSent_) co_return errors::New("websocket: close sent");
  const uint8_t opcode = type == BinaryMessage ? BinaryMessage : TextMessage;
  co_return co_await writeFrame(opcode, payload, writeDeadline_, true);
}

// Writes one frame behind what is queued and waits for it. The usual case, the socket taking
// the whole frame at once, neither waits nor makes a frame of its own.
asio::awaitable<errors::Error> websocketConnection::writeFrame(uint8_t opcode,
                                                               std::string_view payload,
                                                               Time deadline, bool data) {
  char header[frame::kMaxServerHeader];
  const std::string_view head(header, frame::EncodeServerHeader(opcode, payload.size(), header));
  if (errors::Error err = writeFailure()) co_return err;
  size_t sent = 0;
  if (sendNow(head, payload, sent)) co_return writeFailure();
  co_return co_await queueAndWait(head, payload, sent, deadline, data);
}

// Sends `head` and `body` at once when nothing is queued before them. True when that settled
// the write: all of it sent, or the socket failed; `sent` says how much went.
bool websocketConnection::sendNow(std::string_view head, std::string_view body, size_t& sent) {
  sent = 0;
  // A frame of the executor's own (a ping, say) while a loan is open but unused, or the write
  // side shared: it goes on behind the frame when the socket takes it whole, so the reply may
  // still be lent.
  uint8_t lent = loan_.load(std::memory_order_relaxed);
  const bool resumeLoan = (lent == kLent || lent == kShared) &&
                          loan_.compare_exchange_strong(lent, kOwned, std::memory_order_acquire);
  if (!resumeLoan && !takeWriteSide(false)) return false;
  if (out_ && (out_->flushing || !out_->queued.empty())) return false;
  const ssize_t n = SendFrame(socket_.native_handle(), head, body);
  const int code = errno;
  const bool whole = n >= 0 && static_cast<size_t>(n) == head.size() + body.size();
  if (resumeLoan) {
    // Nothing goes out behind our close frame.
    if (whole && !closeSent_) {
      loan_.store(lent, std::memory_order_release);
    } else {
      loanHolder_.reset();
    }
  }
  if (n < 0 && !WouldBlock(code)) {
    writeError_ = error_code(code, boost::system::system_category());
    return true;
  }
  sent = static_cast<size_t>(std::max<ssize_t>(n, 0));
  if (whole) shareIfIdle();
  return whole;
}

// Queues what of `head` and `body` is left after `sent` bytes; gives the queue's count of
// bytes once they are written.
uint64_t websocketConnection::enqueue(std::string_view head, std::string_view body, size_t sent) {
  // The queue exists only while it holds something.
  if (!out_) out_ = std::make_unique<WriteQueue>();
  if (sent < head.size()) {
    out_->queued.append(head.substr(sent));
    out_->queued.append(body);
  } else {
    out_->queued.append(body.substr(sent - head.size()));
  }
  out_->enqueued += head.size() + body.size() - sent;
  const uint64_t mine = out_->enqueued;
  startFlush();
  return mine;
}

// Waits until the queued rest is written, or until the deadline: then a data write closes the
// connection, while a control frame stays queued and goes out later.
asio::awaitable<errors::Error> websocketConnection::queueAndWait(std::string_view head,
                                                                 std::string_view body, size_t sent,
                                                                 Time deadline, bool data) {
  co_return co_await waitWritten(enqueue(head, body, sent), deadline, data);
}

// Waits until the queue's count of written bytes reaches `mine`, or for `mine` 0 until the
// rest of a lent message is written; what the deadline does is as in queueAndWait.
asio::awaitable<errors::Error> websocketConnection::waitWritten(uint64_t mine, Time deadline,
                                                                bool data) {
  auto done = [this, mine] { return mine == 0 ? out_->lentLeft == 0 : out_->flushed >= mine; };
  asio::steady_timer wake(socket_.get_executor());
  wake.expires_at(deadline == Time{} ? Time::max() : deadline);
  out_->waiters.push_back(&wake);
  bool expired = false;
  while (!done() && !writeError_ && socket_.is_open()) {
    error_code ec;
    co_await wake.async_wait(netio::Redirect(ec));
    if (!ec) {
      expired = !done();
      break;
    }
  }
  auto& waiters = out_->waiters;
  waiters.erase(std::find(waiters.begin(), waiters.end(), &wake));
  const bool written = done();
  releaseQueue();
  if (written) co_return errors::Error{};
  if (expired) {
    if (data) {
      writeTimedOut_ = true;
      (void)closeSocket();
    }
    co_return WriteTimeoutError();
  }
  if (errors::Error err = writeFailure()) co_return err;
  co_return errors::New("websocket: write: connection closed");
}

errors::Error websocketConnection::writeFailure() const {
  if (writeError_) return errors::New("websocket: write: " + writeError_.message());
  if (!socket_.is_open()) return errors::New("websocket: write: connection closed");
  return {};
}

void websocketConnection::startFlush() {
  if (!out_ || out_->flushing || out_->queued.empty() || !socket_.is_open()) return;
  if (!takeWriteSide(false)) return;
  out_->flushing = true;
  out_->inflight.swap(out_->queued);
  asio::async_write(socket_, asio::buffer(out_->inflight),
                    [self = shared_from_this()](error_code ec, size_t n) {
                      WriteQueue& out = *self->out_;
                      out.flushing = false;
                      // The rest of a lent message goes first and is no queued write's.
                      const size_t lent = std::min<uint64_t>(n, out.lentLeft);
                      out.lentLeft -= lent;
                      out.flushed += n - lent;
                      out.inflight.clear();
                      if (ec) {
                        self->writeError_ = ec;
                      } else {
                        self->startFlush();
                      }
                      self->wakeWriters();
                      self->releaseQueue();
                    });
}

void websocketConnection::wakeWriters() {
  if (!out_) return;
  for (asio::steady_timer* waiter : out_->waiters) waiter->cancel();
}

void websocketConnection::releaseQueue() {
  if (out_ && !out_->flushing && out_->queued.empty() && out_->waiters.empty()) {
    out_.reset();
    shareIfIdle();
  }
}

}  // namespace websocket
