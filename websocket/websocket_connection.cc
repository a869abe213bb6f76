// The server side of a WebSocket connection, over the TCP socket taken over from the HTTP server.
// An idle connection holds no buffer and no pending read: it waits for the socket to become
// readable, and only then reads. Writes go straight to the socket when it takes them; only what
// it does not take is queued, whole frames in order. While a reply is being made elsewhere, the
// write side can be lent to the thread that makes it (Lend), so that the reply is written there
// without waking the executor; the executor takes it back before it writes or closes itself.
#include "websocket/websocket_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "json/json.h"
#include "netio/backstop.h"
#include "websocket/frame.h"
#include "websocket/peer_gone.h"

namespace websocket {
namespace {

namespace asio = netio::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// How long the closing handshake waits for the peer to end its side.
constexpr auto kCloseGrace = std::chrono::seconds(1);
// How often a watch looks for the peer's leaving behind a message that waits unread.
constexpr auto kHangUpRecheck = std::chrono::milliseconds(200);
// Bytes asked of the socket per read when no frame needs more.
constexpr size_t kReadChunk = 4096;
// Most bytes asked of the socket at once for a long frame.
constexpr size_t kMaxReadChunk = 256 * 1024;
// The read limit before one is set.
constexpr int64_t kDefaultReadLimit = int64_t{16} << 20;

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return nullptr;
  }
}

const errors::Error& ReadTimeoutError() {
  static const errors::Error kErr = errors::New("websocket: read: i/o timeout");
  return kErr;
}
const errors::Error& WriteTimeoutError() {
  static const errors::Error kErr = errors::New("websocket: write: i/o timeout");
  return kErr;
}

// The payload of a close frame with `code`; none for 0.
std::string ClosePayload(int code) {
  if (code == 0) return {};
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// One frame's header and payload to the socket in one call, without waiting.
ssize_t SendFrame(int fd, std::string_view head, std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// All state is touched on the socket's executor only, except through Close and a lent write,
// which hand the state over through `loan_`.
class websocketConnection final : public Connection,
                                  public std::enable_shared_from_this<websocketConnection> {
 public:
  websocketConnection(tcp::socket socket, http::ConnectionSlot slot)
      : socket_(std::move(socket)), slot_(std::move(slot)) {}

  errors::Error Close() override {
    auto executor = socket_.get_executor();
    auto* io = executor.target<asio::io_context::executor_type>();
    if (io == nullptr || !io->running_in_this_thread()) {
      asio::post(executor, [self = shared_from_this()] { (void)self->closeUnlessLingering(); });
      return {};
    }
    return closeUnlessLingering();
  }

  // Not a coroutine itself, so that the rare wait for a lingering close costs the reading frame
  // nothing.
  asio::awaitable<ReadResult> NextReader() override {
    if (lingerEnd_) return awaitLinger();
    return readNext();
  }

  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    pongHandler_ = std::move(handler);
  }

  errors::Error SetReadDeadline(Time deadline) override {
    readDeadline_ = deadline;
    if (reading_) armReadTimer();
    return {};
  }

  void SetReadLimit(int64_t limit) override { readLimit_ = std::max<int64_t>(limit, 1); }

  errors::Error SetWriteDeadline(Time deadline) override {
    writeDeadline_ = deadline;
    return {};
  }

  asio::awaitable<errors::Error> WriteControl(int64_t type, std::string payload,
                                              Time deadline) override {
    if (type != PingMessage && type != PongMessage) {
      co_return errors::New("websocket: bad write message type");
    }
    if (payload.size() > frame::kMaxControlPayload) {
      co_return errors::New("websocket: invalid control frame");
    }
    if (closeSent_) co_return errors::New("websocket: close sent");
    co_return co_await writeFrame(static_cast<uint8_t>(type), payload, deadline, false);
  }

  std::optional<errors::Error> TryWriteControl(int64_t type, std::string_view payload) override {
    // What WriteControl refuses, it refuses with its own words.
    if (type != PingMessage && type != PongMessage) return std::nullopt;
    if (payload.size() > frame::kMaxControlPayload || closeSent_) return std::nullopt;
    if (errors::Error err = writeFailure()) return err;
    char header[frame::kMaxServerHeader];
    const std::string_view head(
        header, frame::EncodeServerHeader(static_cast<uint8_t>(type), payload.size(), header));
    size_t sent = 0;
    if (sendNow(head, payload, sent)) return writeFailure();
    if (sent == 0) return std::nullopt;
    // The socket took part of the frame: the rest follows from the queue, before anything else.
    (void)enqueue(head, payload, sent);
    return errors::Error{};
  }

  asio::awaitable<errors::Error> WriteMessage(int64_t type, std::string payload) override {
    if (writeDeadline_ != Time{} && writeDeadline_ <= Clock::now()) {
      writeTimedOut_ = true;
      (void)closeSocket();
    }
    if (writeTimedOut_) co_return WriteTimeoutError();
    if (closeSent_) co_return errors::New("websocket: close sent");
    const uint8_t opcode = type == BinaryMessage ? BinaryMessage : TextMessage;
    co_return co_await writeFrame(opcode, payload, writeDeadline_, true);
  }

  void BeginClose(int code) override {
    if (closeSent_ || !socket_.is_open()) return;
    closeSent_ = true;
    sentCloseCode_ = code;
    const std::string payload = ClosePayload(code);
    char header[frame::kMaxServerHeader];
    const std::string_view head(
        header, frame::EncodeServerHeader(CloseMessage, payload.size(), header));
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

  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }

  void WatchHangUp(std::function<void()> gone) override {
    hangUp_ = std::move(gone);
    continueHangUpWatch(settleHangUp());
  }

  void StopWatchingHangUp() override { hangUp_ = nullptr; }

  bool Lend(std::shared_ptr<LoanHolder> holder) override {
    if (loan_.load(std::memory_order_relaxed) != kOwned) return false;
    if (consumed_ < in_.size() || out_ || writeError_ || writeTimedOut_ || closeSent_ ||
        !socket_.is_open()) {
      return false;
    }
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

  LentWrite WriteLent(int64_t type, std::string_view payload) override {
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
    const uint8_t opcode = type == BinaryMessage ? BinaryMessage : TextMessage;
    char header[frame::kMaxServerHeader];
    const std::string_view head(header, frame::EncodeServerHeader(opcode, payload.size(), header));
    const ssize_t n = SendFrame(socket_.native_handle(), head, payload);
    const int code = errno;
    if (n >= 0 && static_cast<size_t>(n) == head.size() + payload.size()) {
      if (loan_.exchange(kWritten, std::memory_order_acq_rel) == kTakenWanted) {
        postSettle(std::move(self), std::move(holder));
      }
      return LentWrite::Whole;
    }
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
    loan_.store(kPartly, std::memory_order_release);
    postSettle(std::move(self), std::move(holder));
    return LentWrite::Rest;
  }

  void SettleLoan() override {
    if (loan_.load(std::memory_order_acquire) == kOwned) return;
    if (takeWriteSide(false)) startFlush();
  }

  asio::awaitable<errors::Error> FinishLentWrite() override {
    if (out_ && out_->lentLeft > 0) co_return co_await waitWritten(0, writeDeadline_, true);
    co_return writeFailure();
  }

 private:
  // What reading the next frame came to.
  enum class Step { NeedMore, Frame, Violation };

  struct Violation {
    int Code = CloseProtocolError;
    const char* Reason = "";
  };

  errors::Error closeSocket() {
    // A lent write under way still uses the socket: closing it now could let its number go to
    // another connection before that write. The settle that follows the write closes it.
    if (!takeWriteSide(false)) {
      closeAfterLoan_ = true;
      return {};
    }
    if (readTimer_) readTimer_->cancel();
    if (closeTimer_) closeTimer_->cancel();
    wakeWriters();
    slot_.Release();
    if (!socket_.is_open()) return {};
    error_code ec;
    socket_.close(ec);
    if (ec) return errors::New(ec.message());
    return {};
  }

  // --- reading ---------------------------------------------------------------------------------

  void discardConsumed() {
    if (consumed_ == 0) return;
    in_.erase(0, consumed_);
    consumed_ = 0;
  }

  // What the read does next.
  enum class Next { Done, Wait, AnswerPing, Close };

  // GCC keeps every local of a coroutine in its frame, and an idle connection keeps this frame:
  // so the work is done by advance(), which never waits, and the frame holds little more than
  // the wait itself. The rarer waits (answering a ping, the closing handshake) are coroutines of
  // their own, made only when needed.
  asio::awaitable<ReadResult> readNext() {
    if (!beginRead()) co_return *failure_;
    for (;;) {
      switch (advance()) {
        case Next::Done:
          co_return endRead();
        case Next::Wait: {
          error_code ec;
          co_await socket_.async_wait(tcp::socket::wait_read, netio::Redirect(ec));
          if (ec) {
            setFailure(errors::New("websocket: read: " + ec.message()));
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
  bool beginRead() {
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

  ReadResult endRead() {
    reading_ = false;
    if (readTimer_) readTimer_->cancel();
    if (!failure_) return ReadResult{deliveredType_, delivered_, {}, std::nullopt};
    if (readTimedOut_ && !failure_->Close) failure_->Err = ReadTimeoutError();
    failure_->SentClose = sentCloseCode_;
    return *failure_;
  }

  void setFailure(errors::Error err, std::optional<CloseError> close = std::nullopt) {
    failure_ = std::make_unique<ReadResult>(ReadResult{0, {}, std::move(err), std::move(close)});
  }

  // Our close frame with `code` goes out, then the read ends with the failure `text`.
  Next closeWith(int code, std::string text) {
    closeCode_ = code;
    setFailure(errors::New(std::move(text)));
    return Next::Close;
  }

  // Takes frames and reads from the socket until the read has to wait, or has ended.
  Next advance() {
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
  bool takeData(const frame::Header& head, std::string_view payload, std::string_view& message) {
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
  asio::awaitable<errors::Error> answerPing() {
    co_return co_await writeFrame(PongMessage, delivered_, Time{}, false);
  }

  // Reads the peer's close frame into its code and text, or says why it is a framing violation:
  // a code or a text that a peer may not send.
  static const char* readClose(std::string_view payload, int& code, std::string& text) {
    if (payload.empty()) return nullptr;
    if (payload.size() == 1) return "invalid close frame";
    code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    if (!frame::ValidPeerCloseCode(code)) return "invalid close code";
    text = std::string(payload.substr(2));
    if (!json::ValidUTF8(text)) return "invalid UTF-8 in close text";
    return nullptr;
  }

  // Takes the next whole frame from the read buffer, unmasked in place.
  Step nextFrame(frame::Header& head, std::string_view& payload, Violation& violation) {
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
  bool readSome(errors::Error& err, std::optional<CloseError>& close) {
    discardConsumed();
    if (!socket_.is_open()) {
      err = errors::New("websocket: read: connection closed");
      return true;
    }
    // The last read left the socket empty: asking again would only come back with nothing. The
    // wait re-arms the socket with the poller, which reports bytes that came in since.
    if (drained_) {
      drained_ = false;
      if (in_.empty()) std::string().swap(in_);
      return false;
    }
    const size_t chunk = std::min(std::max(kReadChunk, wanted_), kMaxReadChunk);
    const size_t old = in_.size();
    in_.resize(old + chunk);
    const ssize_t n = ::recv(socket_.native_handle(), in_.data() + old, chunk, MSG_DONTWAIT);
    const int code = errno;
    in_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      drained_ = static_cast<size_t>(n) < chunk;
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

  // Sends our close frame with `code` (no code when 0), ends our side and reads what the peer still
  // sends until it ends its side too (closing with unread bytes would reset the connection and
  // could destroy the close frame on its way), but gives up after kCloseGrace, so that a peer that
  // never ends its side cannot keep the connection.
  asio::awaitable<void> finish(int code) {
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
      co_await socket_.async_wait(tcp::socket::wait_read, netio::Redirect(ec));
      if (ec) break;
    }
    limit.cancel();
    (void)closeSocket();
  }

  void armReadTimer() {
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

  // --- after our close frame, with no read in flight --------------------------------------------

  // Nobody would take the peer's answer to our close frame: the connection reads for itself,
  // dropping data messages, until the peer's close frame (finish then ends our side and waits for
  // the peer's end) or the end of the stream, all within the close timer's grace, and then closes.
  // A read asked for meanwhile waits for this one and ends as it did.
  void lingerAfterClose() {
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
  errors::Error closeUnlessLingering() {
    if (lingerEnd_ && !lingerEnded_) return {};
    return closeSocket();
  }

  asio::awaitable<ReadResult> awaitLinger() {
    while (!lingerEnded_) {
      error_code ec;
      co_await lingerEnd_->async_wait(netio::Redirect(ec));
    }
    co_return co_await readNext();
  }

  // --- noticing the peer leave while no read is in flight ------------------------------------

  // What the watch does after a look at the socket.
  enum class Watch { Over, WaitReadable, Recheck };

  // Decides from what is buffered or waiting in the socket, taking none of it: Over when the
  // watch is over, because the peer left (`hangUp_` has run) or sent something else that is not
  // followed by its leaving so far. Bytes of a message that wait keep the watch going on a timer,
  // since a reset or the end of the stream behind them shows only to a look of its own, and a
  // wait for readability would be woken at once by the bytes themselves.
  Watch settleHangUp() {
    if (failure_ || !socket_.is_open()) return hungUp();
    // What is buffered begins with a frame's header, or with the first part of one.
    if (consumed_ < in_.size()) {
      return IsCloseHeader(in_[consumed_]) ? hungUp() : goneBehindData();
    }
    char first = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return hungUp();
    if (n < 0) return WouldBlock(errno) ? Watch::WaitReadable : hungUp();
    return IsCloseHeader(first) ? hungUp() : goneBehindData();
  }

  static bool IsCloseHeader(char first) {
    return (static_cast<uint8_t>(first) & 0x0F) == CloseMessage;
  }

  // A message waits unread. A peer that has left behind it is taken at its word: the read that
  // comes fails as reading would have ended, and the message it left is never handed out.
  Watch goneBehindData() {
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

  Watch hungUp() {
    if (std::function<void()> gone = std::exchange(hangUp_, nullptr)) gone();
    return Watch::Over;
  }

  void continueHangUpWatch(Watch next) {
    if (next == Watch::WaitReadable) armHangUpWait();
    if (next == Watch::Recheck) armHangUpRecheck();
  }

  // One wait at most: a watch that ended meanwhile finds nothing to do when it completes, and a
  // new watch takes the wait over.
  void armHangUpWait() {
    if (hangUpWaiting_) return;
    hangUpWaiting_ = true;
    socket_.async_wait(tcp::socket::wait_read, [weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->hangUpWaiting_ = false;
      if (!self->hangUp_) return;
      if (ec) {
        self->hungUp();
        return;
      }
      self->continueHangUpWatch(self->settleHangUp());
    });
  }

  // As armHangUpWait, on a timer: one look every kHangUpRecheck while a message waits.
  void armHangUpRecheck() {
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

  // --- writing ---------------------------------------------------------------------------------

  // Writes one frame behind what is queued and waits for it. The usual case, the socket taking
  // the whole frame at once, neither waits nor makes a frame of its own.
  asio::awaitable<errors::Error> writeFrame(uint8_t opcode, std::string_view payload,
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
  bool sendNow(std::string_view head, std::string_view body, size_t& sent) {
    sent = 0;
    // A frame of the executor's own (a ping, say) while a loan is open but unused: the loan
    // goes on behind it when the socket takes it whole, so the reply may still be lent.
    uint8_t lent = kLent;
    const bool resumeLoan = loan_.compare_exchange_strong(lent, kOwned, std::memory_order_acquire);
    if (!resumeLoan && !takeWriteSide(false)) return false;
    if (out_ && (out_->flushing || !out_->queued.empty())) return false;
    const ssize_t n = SendFrame(socket_.native_handle(), head, body);
    const int code = errno;
    const bool whole = n >= 0 && static_cast<size_t>(n) == head.size() + body.size();
    if (resumeLoan) {
      // Nothing goes out behind our close frame.
      if (whole && !closeSent_) {
        loan_.store(kLent, std::memory_order_release);
      } else {
        loanHolder_.reset();
      }
    }
    if (n < 0 && !WouldBlock(code)) {
      writeError_ = error_code(code, boost::system::system_category());
      return true;
    }
    sent = static_cast<size_t>(std::max<ssize_t>(n, 0));
    return whole;
  }

  // Queues what of `head` and `body` is left after `sent` bytes; gives the queue's count of
  // bytes once they are written.
  uint64_t enqueue(std::string_view head, std::string_view body, size_t sent) {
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
  asio::awaitable<errors::Error> queueAndWait(std::string_view head, std::string_view body,
                                              size_t sent, Time deadline, bool data) {
    co_return co_await waitWritten(enqueue(head, body, sent), deadline, data);
  }

  // Waits until the queue's count of written bytes reaches `mine`, or for `mine` 0 until the
  // rest of a lent message is written; what the deadline does is as in queueAndWait.
  asio::awaitable<errors::Error> waitWritten(uint64_t mine, Time deadline, bool data) {
    auto done = [this, mine] {
      return mine == 0 ? out_->lentLeft == 0 : out_->flushed >= mine;
    };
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

  errors::Error writeFailure() const {
    if (writeError_) return errors::New("websocket: write: " + writeError_.message());
    if (!socket_.is_open()) return errors::New("websocket: write: connection closed");
    return {};
  }

  void startFlush() {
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

  void wakeWriters() {
    if (!out_) return;
    for (asio::steady_timer* waiter : out_->waiters) waiter->cancel();
  }

  void releaseQueue() {
    if (out_ && !out_->flushing && out_->queued.empty() && out_->waiters.empty()) out_.reset();
  }

  // --- the write side lent to another thread ------------------------------------------------

  // kTakenWanted: the executor waits for a lent write under way, which posts a settle when done.
  enum : uint8_t { kOwned, kLent, kTaken, kTakenWanted, kWritten, kPartly };

  // The executor takes the write side back: true when it has it, false while a lent write is
  // under way. A loan that has been used is settled here; `holder` hears of it at once when
  // `fromHandler` (this runs in a handler of its own), else from a post.
  bool takeWriteSide(bool fromHandler) {
    uint8_t state = loan_.load(std::memory_order_acquire);
    for (;;) {
      switch (state) {
        case kOwned:
          return true;
        case kLent:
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
  void loanReturned(LentWrite written, bool fromHandler) {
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
  static void postSettle(std::shared_ptr<websocketConnection> self,
                         std::shared_ptr<LoanHolder> holder) {
    asio::post(self->socket_.get_executor(), [self, keep = std::move(holder)] {
      self->settleFromHandler();
    });
  }

  void settleFromHandler() {
    if (!takeWriteSide(true)) return;
    startFlush();
    if (std::exchange(closeAfterLoan_, false)) (void)closeSocket();
  }

  // The peer sending anything, or the socket ending, ends the loan. The wait keeps the holder
  // (and what it keeps) for as long as it is pending, as any pending operation of the
  // connection's executor does; a wait left from an earlier loan ends the present one.
  void armLoanWait(std::shared_ptr<LoanHolder> holder) {
    socket_.async_wait(tcp::socket::wait_read,
                       [weak = weak_from_this(), keep = std::move(holder)](error_code ec) mutable {
                         auto self = weak.lock();
                         if (!self) return;
                         // The poller may report a readiness that an earlier read has used up;
                         // an unused loan stays open unless the peer really sent something.
                         if (!ec && self->loan_.load(std::memory_order_acquire) == kLent &&
                             !self->peerSentSomething()) {
                           self->armLoanWait(std::move(keep));
                           return;
                         }
                         // Readable: bytes are waiting, so the next read asks the socket.
                         if (!ec) self->drained_ = false;
                         self->settleFromHandler();
                       });
  }

  // Bytes, the end of the stream or a failure wait in the socket; none of it is taken.
  bool peerSentSomething() {
    char first = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || !WouldBlock(errno);
  }

  struct WriteQueue {
    // `inflight` is being written, `queued` waits behind it.
    std::string queued;
    std::string inflight;
    uint64_t enqueued = 0;
    uint64_t flushed = 0;
    // Bytes at the front that are the rest of a lent message, counted apart from `flushed`.
    uint64_t lentLeft = 0;
    std::vector<asio::steady_timer*> waiters;
    bool flushing = false;
  };

  tcp::socket socket_;
  http::ConnectionSlot slot_;
  // Bytes read and not yet given up; the frames before `consumed_` have been taken.
  std::string in_;
  size_t consumed_ = 0;
  // Bytes the frame at the front still lacks.
  size_t wanted_ = 0;
  // The last read took less than it asked for.
  bool drained_ = false;
  // The payload so far of a fragmented message, and its type (0 when none is open).
  std::string fragments_;
  uint8_t messageType_ = 0;
  int64_t readLimit_ = kDefaultReadLimit;
  // The message a read ends with, in the read buffer or in `fragments_`; or the payload of the
  // ping being answered.
  std::string_view delivered_;
  uint8_t deliveredType_ = 0;
  // The close code to send as the read ends (0: an empty close frame).
  int closeCode_ = 0;
  std::function<void(std::string_view)> pongHandler_;
  // Set once a read has failed: every later read gives the same.
  std::unique_ptr<ReadResult> failure_;
  std::unique_ptr<asio::steady_timer> readTimer_;
  // Cuts off a peer that does not answer the close frame BeginClose sent.
  std::unique_ptr<asio::steady_timer> closeTimer_;
  // Made when the connection reads for itself after its close frame (lingerAfterClose); kept,
  // set to end, once that read has ended.
  std::unique_ptr<asio::steady_timer> lingerEnd_;
  bool lingerEnded_ = false;
  Time readDeadline_{};
  Time writeDeadline_{};
  // What the socket did not take at once.
  std::unique_ptr<WriteQueue> out_;
  error_code writeError_;
  bool reading_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closeSent_ = false;
  int sentCloseCode_ = 0;
  // Runs when the peer is seen leaving during a watch; empty when nothing watches.
  std::function<void()> hangUp_;
  bool hangUpWaiting_ = false;
  bool hangUpRechecking_ = false;
  // Made for the first watch that finds a message waiting.
  std::unique_ptr<asio::steady_timer> hangUpTimer_;
  // The write side, lent to another thread while a reply is being made (see Lend).
  std::atomic<uint8_t> loan_{kOwned};
  // Weak: what the holder keeps may keep this connection. Pending waits and posts keep it.
  std::weak_ptr<LoanHolder> loanHolder_;
  // Written by the lent write before it hands the write side back: what the socket did not
  // take, or why it failed.
  std::string loanRest_;
  int loanErrno_ = 0;
  // Close was asked for while a lent write was under way.
  bool closeAfterLoan_ = false;
};

}  // namespace

std::string CloseError::Message() const {
  std::string text = "websocket: close " + std::to_string(Code);
  if (const char* name = CloseCodeName(Code)) {
    text += " (";
    text += name;
    text += ')';
  }
  if (!Text.empty()) {
    text += ": ";
    text += Text;
  }
  return text;
}

ConnectionPtr NewConnection(tcp::socket socket, http::ConnectionSlot slot) {
  return std::make_shared<websocketConnection>(std::move(socket), std::move(slot));
}

}  // namespace websocket
