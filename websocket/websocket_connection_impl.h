// The server side of a WebSocket connection, over the TCP socket taken over from the HTTP server.
// An idle connection holds no buffer and no pending read: it waits for the socket to become
// readable, and only then reads. Writes go straight to the socket when it takes them; only what
// it does not take is queued, whole frames in order. While a reply is being made elsewhere, the
// write side can be lent to the thread that makes it (Lend), so that the reply is written there
// without waking the executor; the executor takes it back before it writes or closes itself.
//
// One class over several files, one job each: websocket_connection.cc (making and closing),
// _read.cc (reading frames), _write.cc (writing and the write queue), _lend.cc (the write side
// lent to another thread), _close.cc (the closing handshake and its linger) and _hang_up.cc (the
// hang-up watch). Nothing outside them includes this header.
#pragma once

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/limits.h"
#include "netio/asio.h"
#include "websocket/connection.h"
#include "websocket/frame.h"
#include "websocket/readable_wait.h"

namespace websocket {

namespace asio = netio::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// The read limit before one is set.
constexpr int64_t kDefaultReadLimit = int64_t{16} << 20;

inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// One frame's header and payload to the socket in one call, without waiting.
inline ssize_t SendFrame(int fd, std::string_view head, std::string_view body) {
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
      : socket_(std::move(socket)), slot_(std::move(slot)) {
    // Each read then says whether it left anything behind, so that no read is spent on learning
    // that the socket is empty. A kernel without it leaves every read asking again.
    const int on = 1;
    (void)::setsockopt(socket_.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
  }

  errors::Error Close() override;
  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }

  asio::awaitable<ReadResult> NextReader() override;
  void SetPongHandler(std::function<void(std::string_view)> handler) override;
  errors::Error SetReadDeadline(Time deadline) override;
  void SetReadLimit(int64_t limit) override { readLimit_ = std::max<int64_t>(limit, 1); }

  errors::Error SetWriteDeadline(Time deadline) override;
  asio::awaitable<errors::Error> WriteControl(int64_t type, std::string payload,
                                              Time deadline) override;
  std::optional<errors::Error> TryWriteControl(int64_t type, std::string_view payload) override;
  asio::awaitable<errors::Error> WriteMessage(int64_t type, std::string payload) override;

  void BeginClose(int code, std::string_view reason) override;

  void WatchHangUp(std::function<void()> gone) override;
  void StopWatchingHangUp() override { hangUp_ = nullptr; }

  bool Lend(std::shared_ptr<LoanHolder> holder) override;
  LentWrite WriteLent(int64_t type, std::string_view payload) override;
  void SettleLoan() override;
  asio::awaitable<errors::Error> FinishLentWrite() override;
  void ShareWrites(bool on) override;
  LentWrite WriteShared(int64_t type, std::string_view payload,
                        const std::atomic<bool>& skip) override;

 private:
  // What reading the next frame came to.
  enum class Step { NeedMore, Frame, Violation };

  struct Violation {
    int Code = CloseProtocolError;
    const char* Reason = "";
  };

  // What the read does next.
  enum class Next { Done, Wait, AnswerPing, Close };

  // What the watch does after a look at the socket.
  enum class Watch { Over, WaitReadable, Recheck };

  // kTakenWanted: the executor waits for a lent write under way, which posts a settle when done.
  // kShared: lent to whoever writes with WriteShared, never to WriteLent (see ShareWrites).
  enum : uint8_t { kOwned, kLent, kTaken, kTakenWanted, kWritten, kPartly, kShared };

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

  // websocket_connection.cc
  errors::Error closeSocket();

  // websocket_connection_read.cc
  void discardConsumed();
  asio::awaitable<ReadResult> readNext();
  bool beginRead();
  ReadResult endRead();
  errors::Error waitFailure(const error_code& ec) const;
  void setFailure(errors::Error err, std::optional<CloseError> close = std::nullopt);
  Next closeWith(int code, std::string text);
  Next advance();
  bool takeData(const frame::Header& head, std::string_view payload, std::string_view& message);
  asio::awaitable<errors::Error> answerPing();
  static const char* readClose(std::string_view payload, int& code, std::string& text);
  Step nextFrame(frame::Header& head, std::string_view& payload, Violation& violation);
  bool readSome(errors::Error& err, std::optional<CloseError>& close);
  ssize_t receive(char* into, size_t size, int& code, bool& empty);
  void armReadTimer();

  // websocket_connection_close.cc
  asio::awaitable<void> finish(int code);
  void lingerAfterClose();
  errors::Error closeUnlessLingering();
  asio::awaitable<ReadResult> awaitLinger();

  // websocket_connection_hang_up.cc
  Watch settleHangUp();
  static bool IsCloseHeader(char first);
  Watch goneBehindData();
  Watch hungUp();
  void continueHangUpWatch(Watch next);
  void armHangUpWait();
  void armHangUpRecheck();

  // websocket_connection_write.cc
  asio::awaitable<errors::Error> writeFrame(uint8_t opcode, std::string_view payload, Time deadline,
                                            bool data);
  bool sendNow(std::string_view head, std::string_view body, size_t& sent);
  uint64_t enqueue(std::string_view head, std::string_view body, size_t sent);
  asio::awaitable<errors::Error> queueAndWait(std::string_view head, std::string_view body,
                                              size_t sent, Time deadline, bool data);
  asio::awaitable<errors::Error> waitWritten(uint64_t mine, Time deadline, bool data);
  errors::Error writeFailure() const;
  errors::Error wakeReadOnFailure(errors::Error err);
  void startFlush();
  void wakeWriters();
  void releaseQueue();

  // websocket_connection_lend.cc
  bool takeWriteSide(bool fromHandler);
  bool sendTaken(int64_t type, std::string_view payload);
  void shareIfIdle();
  void loanReturned(LentWrite written, bool fromHandler);
  static void postSettle(std::shared_ptr<websocketConnection> self,
                         std::shared_ptr<LoanHolder> holder);
  void settleFromHandler();
  void armLoanWait(std::shared_ptr<LoanHolder> holder);
  bool peerSentSomething();

  tcp::socket socket_;
  http::ConnectionSlot slot_;
  // Bytes read and not yet given up; the frames before `consumed_` have been taken.
  std::string in_;
  size_t consumed_ = 0;
  // Bytes the frame at the front still lacks.
  size_t wanted_ = 0;
  // The payload so far of a fragmented message, and its type (0 when none is open).
  std::string fragments_;
  uint8_t messageType_ = 0;
  // The last read left nothing in the socket (see readSome). Beside the byte above, so that the
  // two share one word.
  bool drained_ = false;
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
  // The write side is shared whenever the executor leaves it (see ShareWrites).
  bool sharing_ = false;
};

}  // namespace websocket
