// Reading: whole messages taken from the read buffer and the socket without waiting, control
// frames answered on the way, and the read deadline.
#include "websocket/websocket_connection_impl.h"

#include "json/json.h"

namespace websocket {
namespace {

// Bytes asked of the socket per read when no frame needs more.
constexpr size_t kReadChunk = 4096;
// Most bytes asked of the socket at once for a long frame.
constexpr size_t kMaxReadChunk = 256 * 1024;

const errors::Error& ReadTimeoutError() {
  static const errors::Error kErr = errors::New("websocket: read: i/o timeout");
  return kErr;
}

}  // namespace

// Not a coroutine itself, so that the rare wait for a lingering close costs the reading frame
// nothing.
asio::awaitable<ReadResult> websocketConnection::NextReader() {
  if (lingerEnd_) return awaitLinger();
  return readNext();
}

void websocketConnection::SetPongHandler(std::function<void(std::string_view)> handler) {
  pongHandler_ = std::move(handler);
}

errors::Error websocketConnection::SetReadDeadline(Time deadline) {
  readDeadline_ = deadline;
  if (reading_) armReadTimer();
  return {};
}

void websocketConnection::discardConsumed() {
  if (consumed_ == 0) return;
  in_.erase(0, consumed_);
  consumed_ = 0;
}

// GCC keeps every local of a coroutine in its frame, and an idle connection keeps this frame:
// so the work is done by advance(), which never waits, and the frame holds little more than
// the wait itself. The rarer waits (answering a ping, the closing handshake) are coroutines of
// their own, made only when needed.
asio::awaitable<ReadResult> websocketConnection::readNext() {
  if (!beginRead()) co_return *failure_;
  for (;;) {
    switch (advance()) {
      case Next::Done:
        co_return endRead();
      case Next::Wait: {
        error_code ec;
        co_await AsyncWaitReadable(socket_, netio::Redirect(ec));
        if (ec) {
          setFailure(waitFailure(ec));
          co_return endRead();
        }
        break;
      }
      case Next::AnswerPing:
        if (errors::Error err = co_await answerPing()) {
          setFailure(std::move(err));
          co_return endRead();
        }
        break;
      case Next::Close:
        co_await finish(closeCode_);
        co_return endRead();
    }
  }
}

// Gives up the previous message and checks what makes the read fail at once; false when it does.
bool websocketConnection::beginRead() {
  // The previous message's bytes are given up here, and no payload buffer is held between
  // messages.
  discardConsumed();
  std::string().swap(fragments_);
  if (failure_) return false;
  if (readDeadline_ != Time{} && readDeadline_ <= Clock::now()) {
    readTimedOut_ = true;
    (void)closeSocket();
  }
  if (readTimedOut_) {
    setFailure(ReadTimeoutError());
    return false;
  }
  reading_ = true;
  armReadTimer();
  return true;
}

ReadResult websocketConnection::endRead() {
  reading_ = false;
  if (readTimer_) readTimer_->cancel();
  if (!failure_) return ReadResult{deliveredType_, delivered_, {}, nullptr};
  if (readTimedOut_ && !failure_->Close) failure_->Err = ReadTimeoutError();
  failure_->SentClose = sentCloseCode_;
  return *failure_;
}

// A wait cut short by a ping that found the connection gone ends the read with the ping's
// failure, as reading would have ended.
errors::Error websocketConnection::waitFailure(const error_code& ec) const {
  if (ec == asio::error::operation_aborted && writeError_ && socket_.is_open()) {
    return errors::New("websocket: read: " + writeError_.message());
  }
  return errors::New("websocket: read: " + ec.message());
}

void websocketConnection::setFailure(errors::Error err, std::optional<CloseError> close) {
  std::shared_ptr<const CloseError> closed;
  if (close) closed = std::make_shared<const CloseError>(std::move(*close));
  failure_ = std::make_unique<ReadResult>(ReadResult{0, {}, std::move(err), std::move(closed)});
}

// Our close frame with `code` goes out, then the read ends with the failure `text`.
websocketConnection::Next websocketConnection::closeWith(int code, std::string text) {
  closeCode_ = code;
  setFailure(errors::New(std::move(text)));
  return Next::Close;
}

// Takes frames and reads from the socket until the read has to wait, or has ended.
websocketConnection::Next websocketConnection::advance() {
  for (;;) {
    frame::Header head;
    std::string_view payload;
    Violation violation;
    switch (nextFrame(head, payload, violation)) {
      case Step::Violation:
        return closeWith(violation.Code, std::string("websocket: read: ") + violation.Reason);
      case Step::NeedMore: {
        errors::Error err;
        std::optional<CloseError> close;
        if (!readSome(err, close)) return Next::Wait;
        if (!err) continue;
        setFailure(std::move(err), std::move(close));
        return Next::Done;
      }
      case Step::Frame:
        break;
    }
    switch (head.Opcode) {
      case PingMessage:
        delivered_ = payload;
        return Next::AnswerPing;
      case PongMessage:
        if (pongHandler_) pongHandler_(payload);
        break;
      case CloseMessage: {
        int code = CloseNoStatusReceived;
        std::string text;
        if (const char* reason = readClose(payload, code, text)) {
          return closeWith(CloseProtocolError, std::string("websocket: read: ") + reason);
        }
        closeCode_ = code == CloseNoStatusReceived ? 0 : code;
        CloseError close{code, std::move(text)};
        errors::Error err = errors::New(close.Message());
        setFailure(std::move(err), std::move(close));
        return Next::Close;
      }
      default: {
        std::string_view message;
        if (!takeData(head, payload, message)) break;
        const int64_t type = messageType_;
        messageType_ = 0;
        // Our close frame is out: what the peer sent before it saw that goes unanswered.
        if (closeSent_) {
          fragments_.clear();
          break;
        }
        if (type == TextMessage && !json::ValidUTF8(message)) {
          return closeWith(CloseInvalidFramePayloadData, "websocket: read: invalid UTF-8 in text");
        }
        deliveredType_ = static_cast<uint8_t>(type);
        delivered_ = message;
        return Next::Done;
      }
    }
  }
}

// Adds a data frame's payload to the message; true when the message is whole, in `message`.
bool websocketConnection::takeData(const frame::Header& head, std::string_view payload,
                                   std::string_view& message) {
  if (head.Opcode != frame::kContinuation) messageType_ = head.Opcode;
  if (!head.Fin) {
    fragments_.append(payload);
    return false;
  }
  message = payload;
  if (!fragments_.empty() || head.Opcode == frame::kContinuation) {
    fragments_.append(payload);
    message = fragments_;
  }
  return true;
}

// The ping's payload stays in the read buffer, which nothing changes while the read waits
// here; a write copies what the socket does not take before it waits.
asio::awaitable<errors::Error> websocketConnection::answerPing() {
  co_return co_await writeFrame(PongMessage, delivered_, Time{}, false);
}

// Reads the peer's close frame into its code and text, or says why it is a framing violation:
// a code or a text that a peer may not send.
const char* websocketConnection::readClose(std::string_view payload, int& code, std::string& text) {
  if (payload.empty()) return nullptr;
  if (payload.size() == 1) return "invalid close frame";
  code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  if (!frame::ValidPeerCloseCode(code)) return "invalid close code";
  text = std::string(payload.substr(2));
  if (!json::ValidUTF8(text)) return "invalid UTF-8 in close text";
  return nullptr;
}

// Takes the next whole frame from the read buffer, unmasked in place.
websocketConnection::Step websocketConnection::nextFrame(frame::Header& head,
                                                         std::string_view& payload,
                                                         Violation& violation) {
  std::string_view available(in_.data() + consumed_, in_.size() - consumed_);
  frame::ParseResult parsed = frame::ParseClientHeader(available);
  if (parsed.Status == frame::ParseStatus::Invalid) {
    violation = {CloseProtocolError, parsed.Reason};
    return Step::Violation;
  }
  if (parsed.Status == frame::ParseStatus::Incomplete) {
    wanted_ = 0;
    return Step::NeedMore;
  }
  head = parsed.Head;
  if (!frame::IsControl(head.Opcode)) {
    const bool continuing = messageType_ != 0;
    if (head.Opcode == frame::kContinuation && !continuing) {
      violation = {CloseProtocolError, "continuation frame without a message"};
      return Step::Violation;
    }
    if (head.Opcode != frame::kContinuation && continuing) {
      violation = {CloseProtocolError, "data frame inside a fragmented message"};
      return Step::Violation;
    }
    const uint64_t total = fragments_.size() + head.Length;
    if (total > static_cast<uint64_t>(readLimit_) || total < head.Length) {
      violation = {CloseMessageTooBig, "message too big"};
      return Step::Violation;
    }
  }
  if (available.size() - head.Size < head.Length) {
    wanted_ = head.Size + head.Length - available.size();
    return Step::NeedMore;
  }
  char* data = in_.data() + consumed_ + head.Size;
  frame::Unmask(data, head.Length, head.Mask);
  payload = std::string_view(data, head.Length);
  consumed_ += head.Size + head.Length;
  return Step::Frame;
}

// Appends what the socket has at once to the read buffer; false when it has nothing. The byte
// stream ending is a close failure of 1006.
bool websocketConnection::readSome(errors::Error& err, std::optional<CloseError>& close) {
  discardConsumed();
  if (!socket_.is_open()) {
    err = errors::New("websocket: read: connection closed");
    return true;
  }
  // The last read emptied the socket and ended with a whole frame: asking again would only come
  // back with nothing, and the poller reports to the wait what comes in since (see
  // AsyncWaitReadable). Everything that takes such news clears this. What the kernel's count does
  // not show is a reset behind that frame: a message's reply, which always follows, fails on it,
  // and so does the next ping after a pong, which then wakes the read (TryWriteControl). Inside
  // a frame or a fragmented message nothing would follow, so there the socket itself is asked.
  if (drained_ && in_.empty() && messageType_ == 0) {
    drained_ = false;
    std::string().swap(in_);
    return false;
  }
  drained_ = false;
  ssize_t n = 0;
  int code = 0;
  bool empty = false;
  if (wanted_ <= kReadChunk) {
    // Read on the stack, so that the buffer takes only the bytes that came: a message of a few
    // dozen bytes costs an allocation of its size, not a chunk's, and nothing is zero-filled.
    char scratch[kReadChunk];
    n = receive(scratch, sizeof scratch, code, empty);
    if (n > 0) in_.append(scratch, static_cast<size_t>(n));
  } else {
    // The rest of a long frame goes straight to where it is kept.
    const size_t chunk = std::min(wanted_, kMaxReadChunk);
    const size_t old = in_.size();
    in_.resize(old + chunk);
    n = receive(in_.data() + old, chunk, code, empty);
    in_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }
  if (n > 0) {
    drained_ = empty;
    return true;
  }
  if (n == 0) {
    close = CloseError{CloseAbnormalClosure, "unexpected EOF"};
    err = errors::New(close->Message());
    return true;
  }
  if (!WouldBlock(code)) {
    err = errors::New("websocket: read: " +
                      error_code(code, boost::system::system_category()).message());
    return true;
  }
  if (in_.empty()) std::string().swap(in_);
  return false;
}

// One read of what the socket has, without waiting; `empty` when the kernel says nothing is left
// behind it, not even the end of the stream (TCP_INQ, asked for when the connection was made).
ssize_t websocketConnection::receive(char* into, size_t size, int& code, bool& empty) {
  iovec part{into, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
  code = errno;
  empty = false;
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
    int left = 0;
    std::memcpy(&left, CMSG_DATA(c), sizeof left);
    empty = left == 0;
  }
  return n;
}

void websocketConnection::armReadTimer() {
  if (readDeadline_ == Time{}) {
    if (readTimer_) readTimer_->cancel();
    return;
  }
  if (!readTimer_) readTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  readTimer_->expires_at(readDeadline_);
  // A deadline acts only on a read in flight; a timer that fired for a deadline since moved
  // finds it in the future and does nothing.
  readTimer_->async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || !self->reading_) return;
    if (self->readDeadline_ == Time{} || self->readDeadline_ > Clock::now()) return;
    self->readTimedOut_ = true;
    (void)self->closeSocket();
  });
}

}  // namespace websocket
