// An upgraded WebSocket connection as a client uses it. Every operation except Close runs on
// the connection's executor, one reader and one data writer at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "netio/asio.h"

namespace websocket {

// WebSocket opcodes.
inline constexpr int64_t TextMessage = 1;
inline constexpr int64_t BinaryMessage = 2;
inline constexpr int64_t CloseMessage = 8;
inline constexpr int64_t PingMessage = 9;
inline constexpr int64_t PongMessage = 10;

// Status codes of the closing handshake.
inline constexpr int CloseNormalClosure = 1000;
inline constexpr int CloseGoingAway = 1001;
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseNoStatusReceived = 1005;
inline constexpr int CloseAbnormalClosure = 1006;
inline constexpr int CloseInvalidFramePayloadData = 1007;
inline constexpr int ClosePolicyViolation = 1008;
inline constexpr int CloseMessageTooBig = 1009;

using Clock = std::chrono::steady_clock;
// A deadline; the default value stands for none.
using Time = Clock::time_point;

// A read that ended with the closing handshake or with the byte stream ending (1006).
struct CloseError {
  int Code = 0;
  std::string Text;
  // "websocket: close 1000 (normal): text"
  std::string Message() const;
};

// What became of a data message handed to a write lent to another thread (see Lend).
enum class LentWrite {
  // The loan had ended: nothing was written, and the executor writes as it always does.
  NotLent,
  // The socket took the whole message.
  Whole,
  // The socket took part of it, or failed: FinishLentWrite writes the rest or tells the failure.
  Rest,
};

// Whoever lends a connection's writes hears here, on the executor and from a handler of its own,
// that the lent write has happened and the executor has the write side back.
class LoanHolder {
 public:
  virtual void LoanSettled(LentWrite written) = 0;

 protected:
  ~LoanHolder() = default;
};

struct ReadResult {
  int64_t Type = 0;
  // The whole message; valid until the next NextReader or until the connection goes.
  std::string_view Payload;
  errors::Error Err;
  // Set when Err is a close failure. Shared, so that a result stays small in the frames that wait
  // for one, and a failure given again by every later read is not copied.
  std::shared_ptr<const CloseError> Close;
  // With Err: the code of the close frame this side sent before the read ended (for a framing
  // violation, or after BeginClose); 0 when none was sent or it carried no code.
  int SentClose = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the network connection at once, without a close frame; pending operations fail. Once
  // BeginClose has sent a close frame while no read was in flight, the connection is ending the
  // closing handshake by itself, and Close lets that end (within BeginClose's second).
  // Safe from any thread: off the executor it is posted there and reports success.
  virtual errors::Error Close() = 0;
  // The next whole data message; control frames are answered meanwhile. Once a read has
  // failed, every later read fails.
  virtual netio::asio::awaitable<ReadResult> NextReader() = 0;
  // Runs inside NextReader for each pong received.
  virtual void SetPongHandler(std::function<void(std::string_view payload)> handler) = 0;
  // A read still waiting at the deadline fails; a default Time clears it.
  virtual errors::Error SetReadDeadline(Time deadline) = 0;
  // A message whose payload over all its frames exceeds `limit` bytes fails the read (1009).
  virtual void SetReadLimit(int64_t limit) = 0;
  // Applies to the data writes that follow; a write still going at the deadline fails and
  // leaves the connection closed.
  virtual errors::Error SetWriteDeadline(Time deadline) = 0;
  // Writes one ping or pong frame, also while a data message is being written; one caller at
  // a time. Fails when the frame is not written by the deadline.
  virtual netio::asio::awaitable<errors::Error> WriteControl(int64_t type, std::string payload,
                                                             Time deadline) = 0;
  // Writes one ping or pong frame at once, without a coroutine, when the socket takes it and
  // nothing is queued before it; none when it cannot, and then WriteControl is the way. A frame
  // the socket took in part is finished from the queue, ahead of anything written later.
  virtual std::optional<errors::Error> TryWriteControl(int64_t type, std::string_view payload) = 0;
  // Writes `payload` as one data message of `type` (TextMessage or BinaryMessage).
  virtual netio::asio::awaitable<errors::Error> WriteMessage(int64_t type, std::string payload) = 0;
  // Starts the closing handshake from our side: sends a close frame with `code` and `reason` (at
  // most 123 bytes, UTF-8) behind what is queued, and leaves the rest to the reader, whose read
  // ends once the peer answers; our side of the stream ends only then. With no read in flight (nor
  // one started right after this call) the connection reads for itself, and a read asked for
  // meanwhile ends as that one did. Data messages that arrive afterwards are dropped unread and
  // data writes fail. A peer that has not answered within a second is cut off. Does nothing once a
  // close frame has gone out.
  virtual void BeginClose(int code, std::string_view reason) = 0;
  virtual netio::asio::any_io_executor GetExecutor() = 0;

  // Lets the next data message be written from any thread with WriteLent, so that a reply made
  // on another thread goes to the socket there instead of waking the executor only to write it.
  // Executor only, between reads; false, and nothing lent, when bytes of the peer are buffered
  // or wait in the socket, a write is queued or has failed, or a close frame has gone out. While
  // lent, the executor's own writes and Close take the write side back first, and wait for a lent
  // write under way. `holder` hears of a lent write once the write side is back: when the peer next
  // sends, when the executor writes or closes, on SettleLoan, or soon when the socket did not take
  // it all. A loan ended unused tells nobody. The connection keeps `holder` until then. Lending
  // gives up the last message's bytes: its payload is no longer valid.
  virtual bool Lend(std::shared_ptr<LoanHolder> holder) {
    (void)holder;
    return false;
  }
  // Any thread, at most once per loan. Never waits: what the socket does not take at once is
  // left to the executor.
  virtual LentWrite WriteLent(int64_t type, std::string_view payload) {
    (void)type;
    (void)payload;
    return LentWrite::NotLent;
  }
  // Executor only: ends the loan now, so that a lent write already made is told without waiting
  // for the peer.
  virtual void SettleLoan() {}
  // Executor only, after LoanSettled(Rest) or WriteShared's Rest: waits until what the socket did
  // not take of the lent message is written, under the write deadline as a data write.
  virtual netio::asio::awaitable<errors::Error> FinishLentWrite() {
    co_return errors::New("websocket: write: nothing lent");
  }

  // While on, data messages may be written from any thread with WriteShared, during reads as
  // between them, so that messages made on other threads (a stream's results) go to the socket
  // there. The write side is shared whenever the executor is not writing and has nothing
  // queued; the executor's own writes and Close take it back first, as from a loan, and share it
  // again once their queue is empty. Nothing is lent with Lend meanwhile, and no holder hears of
  // shared writes: WriteShared's answer is all there is to know. Executor only.
  virtual void ShareWrites(bool on) { (void)on; }
  // Any thread. Writes `payload` as one data message of `type` now, unless the write side is not
  // shared at this moment, or `skip` is true once this thread holds it (NotLent for both: the
  // executor's way is left). Rest: the executor writes what the socket did not take ahead of
  // anything it queues meanwhile, and FinishLentWrite, called on the executor after this has
  // returned, waits for it. Never waits.
  virtual LentWrite WriteShared(int64_t type, std::string_view payload,
                                const std::atomic<bool>& skip) {
    (void)type;
    (void)payload;
    (void)skip;
    return LentWrite::NotLent;
  }

  // Calls `gone` once, on the executor, when the peer is seen leaving while no read is in
  // flight: its close frame next in line, the end of the byte stream, a reset or another socket
  // failure, or the connection closed. A message that waits unread stays for the next read, and
  // the watch goes on looking past it (a few times a second) for a reset or the end of the
  // stream: a peer that left behind it is gone, and the next read fails as reading would have
  // ended, without the message. A close frame behind a waiting message is the next read's to
  // find. A new watch replaces the last. A connection that cannot watch never calls.
  virtual void WatchHangUp(std::function<void()> gone) { (void)gone; }
  // Ends the watch: `gone` is not called.
  virtual void StopWatchingHangUp() {}
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace websocket
