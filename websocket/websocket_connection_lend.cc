// The write side lent to the thread that makes a reply, and taken back by the executor.
#include "websocket/websocket_connection_impl.h"

namespace websocket {

bool websocketConnection::Lend(std::shared_ptr<LoanHolder> holder) {
  if (sharing_ || loan_.load(std::memory_order_relaxed) != kOwned) return false;
  if (consumed_ < in_.size() || out_ || writeError_ || writeTimedOut_ || closeSent_ ||
      !socket_.is_open()) {
    return false;
  }
  // The loan's wait is queued without a look at the socket, and so hears only of what comes
  // after it: unless the last read emptied the socket, what waits there already (the end of the
  // stream behind the message, say) would end the loan at once, so none is made.
  if (!drained_ && peerSentSomething()) return false;
  // The last message has been taken, so its bytes go now rather than at the next read: a
  // connection that waits for its peer with a reply lent holds no read buffer.
  discardConsumed();
  std::string().swap(in_);
  std::string().swap(fragments_);
  delivered_ = {};
  loanHolder_ = holder;
  loan_.store(kLent, std::memory_order_release);
  armLoanWait(std::move(holder));
  return true;
}

LentWrite websocketConnection::WriteLent(int64_t type, std::string_view payload) {
  uint8_t lent = kLent;
  if (!loan_.compare_exchange_strong(lent, kTaken, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    return LentWrite::NotLent;
  }
  // Taken, the write side is this thread's: the executor neither writes nor closes meanwhile,
  // and leaves the holder alone. A settle posted from here keeps the holder on its way. Once
  // the write side is handed back, the connection may be settled and go at any moment.
  std::shared_ptr<LoanHolder> holder = loanHolder_.lock();
  auto self = shared_from_this();
  if (sendTaken(type, payload)) {
    if (loan_.exchange(kWritten, std::memory_order_acq_rel) == kTakenWanted) {
      postSettle(std::move(self), std::move(holder));
    }
    return LentWrite::Whole;
  }
  loan_.store(kPartly, std::memory_order_release);
  postSettle(std::move(self), std::move(holder));
  return LentWrite::Rest;
}

LentWrite websocketConnection::WriteShared(int64_t type, std::string_view payload,
                                           const std::atomic<bool>& skip) {
  uint8_t shared = kShared;
  if (!loan_.compare_exchange_strong(shared, kTaken, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    return LentWrite::NotLent;
  }
  // Looked at only now: whatever the executor decided before it last shared the write side is
  // seen here, and what it decides from here on waits for this write, so a message skipped for
  // it is never written behind it, nor one written after it.
  const bool skipped = skip.load(std::memory_order_acquire);
  if (skipped || sendTaken(type, payload)) {
    uint8_t taken = kTaken;
    // Shared on, unless the executor asked for the write side meanwhile: it is told then.
    if (!loan_.compare_exchange_strong(taken, kShared, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      loan_.store(kWritten, std::memory_order_release);
      postSettle(shared_from_this(), nullptr);
    }
    return skipped ? LentWrite::NotLent : LentWrite::Whole;
  }
  loan_.store(kPartly, std::memory_order_release);
  postSettle(shared_from_this(), nullptr);
  return LentWrite::Rest;
}

// With the write side taken: true when the socket took the whole message; else what it did not
// take, or why it failed, is left for the executor (loanReturned).
bool websocketConnection::sendTaken(int64_t type, std::string_view payload) {
  const uint8_t opcode = type == BinaryMessage ? BinaryMessage : TextMessage;
  char header[frame::kMaxServerHeader];
  const std::string_view head(header, frame::EncodeServerHeader(opcode, payload.size(), header));
  const ssize_t n = SendFrame(socket_.native_handle(), head, payload);
  const int code = errno;
  if (n >= 0 && static_cast<size_t>(n) == head.size() + payload.size()) return true;
  if (n < 0 && !WouldBlock(code)) {
    loanErrno_ = code;
  } else {
    const size_t sent = static_cast<size_t>(std::max<ssize_t>(n, 0));
    if (sent < head.size()) {
      loanRest_.assign(head.substr(sent));
      loanRest_.append(payload);
    } else {
      loanRest_.assign(payload.substr(sent - head.size()));
    }
  }
  return false;
}

void websocketConnection::ShareWrites(bool on) {
  sharing_ = on;
  // Whatever is lent now is settled first: a reply's loan before sharing starts, the shared
  // write side when it stops.
  if (takeWriteSide(false)) startFlush();
  shareIfIdle();
}

// Executor: the write side goes to whoever shares it once the executor has nothing to write.
void websocketConnection::shareIfIdle() {
  if (!sharing_ || loan_.load(std::memory_order_relaxed) != kOwned) return;
  if (out_ || writeError_ || writeTimedOut_ || closeSent_ || !socket_.is_open()) return;
  loan_.store(kShared, std::memory_order_release);
}

void websocketConnection::SettleLoan() {
  const uint8_t state = loan_.load(std::memory_order_acquire);
  // A shared write side has nothing to settle while it is free.
  if (state == kOwned || state == kShared) return;
  if (takeWriteSide(false)) startFlush();
}

asio::awaitable<errors::Error> websocketConnection::FinishLentWrite() {
  if (out_ && out_->lentLeft > 0) co_return co_await waitWritten(0, writeDeadline_, true);
  co_return writeFailure();
}

// The executor takes the write side back: true when it has it, false while a lent write is
// under way. A loan that has been used is settled here; `holder` hears of it at once when
// `fromHandler` (this runs in a handler of its own), else from a post.
bool websocketConnection::takeWriteSide(bool fromHandler) {
  uint8_t state = loan_.load(std::memory_order_acquire);
  for (;;) {
    switch (state) {
      case kOwned:
        return true;
      case kLent:
      case kShared:
        if (loan_.compare_exchange_weak(state, kOwned, std::memory_order_acquire)) {
          loanHolder_.reset();
          return true;
        }
        break;
      case kTaken:
        if (loan_.compare_exchange_weak(state, kTakenWanted, std::memory_order_acquire)) {
          return false;
        }
        break;
      case kTakenWanted:
        return false;
      default:
        loan_.store(kOwned, std::memory_order_relaxed);
        loanReturned(state == kWritten ? LentWrite::Whole : LentWrite::Rest, fromHandler);
        return true;
    }
  }
}

// What the lent write did not send goes to the front of the queue, ahead of anything the
// executor queued while it waited; a failure is the connection's.
void websocketConnection::loanReturned(LentWrite written, bool fromHandler) {
  if (loanErrno_ != 0) {
    writeError_ = error_code(std::exchange(loanErrno_, 0), boost::system::system_category());
  } else if (!loanRest_.empty()) {
    if (!out_) out_ = std::make_unique<WriteQueue>();
    out_->lentLeft = loanRest_.size();
    if (out_->queued.empty()) {
      out_->queued.swap(loanRest_);
    } else {
      out_->queued.insert(0, loanRest_);
    }
    std::string().swap(loanRest_);
  }
  std::shared_ptr<LoanHolder> holder = loanHolder_.lock();
  loanHolder_.reset();
  if (!holder) return;
  if (fromHandler) {
    holder->LoanSettled(written);
    return;
  }
  asio::post(socket_.get_executor(),
             [holder = std::move(holder), written] { holder->LoanSettled(written); });
}

// From the thread of a lent write: the executor waits for it, or has its rest to send.
void websocketConnection::postSettle(std::shared_ptr<websocketConnection> self,
                                     std::shared_ptr<LoanHolder> holder) {
  asio::post(self->socket_.get_executor(),
             [self, keep = std::move(holder)] { self->settleFromHandler(); });
}

void websocketConnection::settleFromHandler() {
  if (!takeWriteSide(true)) return;
  startFlush();
  if (std::exchange(closeAfterLoan_, false)) (void)closeSocket();
  shareIfIdle();
}

// The peer sending anything, or the socket ending, ends the loan. The wait keeps the holder
// (and what it keeps) for as long as it is pending, as any pending operation of the
// connection's executor does; a wait left from an earlier loan ends the present one.
void websocketConnection::armLoanWait(std::shared_ptr<LoanHolder> holder) {
  AsyncWaitReadable(socket_, [weak = weak_from_this(),
                              keep = std::move(holder)](error_code ec) mutable {
    auto self = weak.lock();
    if (!self) return;
    // The poller may report a readiness that an earlier read has used up;
    // an unused loan stays open unless the peer really sent something.
    if (!ec && self->loan_.load(std::memory_order_acquire) == kLent && !self->peerSentSomething()) {
      self->armLoanWait(std::move(keep));
      return;
    }
    // Readable: bytes are waiting, so the next read asks the socket.
    if (!ec) self->drained_ = false;
    self->settleFromHandler();
  });
}

// Bytes, the end of the stream or a failure wait in the socket; none of it is taken.
bool websocketConnection::peerSentSomething() {
  char first = 0;
  const ssize_t n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || !WouldBlock(errno);
}

}  // namespace websocket
