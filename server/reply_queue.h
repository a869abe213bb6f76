// The replies a client owes while several of its messages are handled at once, kept in message
// order: a slot is taken when a message goes to its handler and given back once its reply has
// been written, so the replies go out in order whatever order the handlers answer in.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "netio/asio.h"
#include "protocol/handler.h"
#include "server/envelope.h"
#include "server/handler_call.h"
#include "server/hang_up_canceller.h"

namespace server {

// Everything runs on the client's executor; the handlers' answers, from any thread, are posted
// there. One reader (WaitForRoom, WaitUntilEmpty, Call) and one writer (Front, Pop) at a time.
class ReplyQueue final : public std::enable_shared_from_this<ReplyQueue> {
 public:
  struct Reply {
    // The message's envelope, its body handed to the handler.
    Request request;
    std::string result;
    std::optional<protocol::Error> error;
    // The handler threw instead of answering.
    bool raised = false;
    bool answered = false;
    // The call was cancelled because the connection ended under it: no reply is written.
    bool cancelled = false;
    uint64_t ticket = 0;
  };

  // `hangUps` is the client's, and is used until Stop.
  ReplyQueue(netio::asio::any_io_executor executor, int64_t capacity, HangUpCanceller& hangUps);
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // True when no reply is owed.
  bool Empty() const { return replies_.empty(); }
  bool Stopped() const { return stopped_; }

  // Returns once a slot is free, or the queue is stopped.
  netio::asio::awaitable<void> WaitForRoom();
  // Returns once every reply owed has been written, or the queue is stopped.
  netio::asio::awaitable<void> WaitUntilEmpty();
  // Takes a slot for `request`, which has a body, and hands the body to `handler` with what
  // `handler` keeps for the client (`state`, may be null); its answer fills the slot. A cancel
  // hook the handler leaves goes to the client's canceller. A free slot must have been waited for.
  void Call(protocol::Handler& handler, const protocol::ClientState* state, Request request);

  // Takes a slot for `request`, already answered with `error` and never handed to a handler;
  // its reply still waits for the replies before it. A free slot must have been waited for.
  void Refuse(Request request, protocol::Error error);

  // The reply that goes out next, once its handler has answered; null once stopped. It stays
  // valid until Pop.
  netio::asio::awaitable<Reply*> Front();
  // Gives the front slot back once its reply has been written.
  void Pop();

  // Ends every wait; answers that come later are dropped.
  void Stop();

 private:
  // Wakes one waiting coroutine; a wake with nobody waiting is lost, so waiters test their
  // condition before they wait.
  class Wakeup {
   public:
    explicit Wakeup(const netio::asio::any_io_executor& executor) : timer_(executor) {}
    netio::asio::awaitable<void> Wait();
    void Notify() { timer_.cancel(); }

   private:
    netio::asio::steady_timer timer_;
  };

  void answer(uint64_t sequence, Outcome answered);

  const netio::asio::any_io_executor executor_;
  const size_t capacity_;
  HangUpCanceller& hangUps_;
  std::deque<Reply> replies_;
  // The sequence number of the front reply; the one behind it has the next.
  uint64_t front_ = 0;
  bool stopped_ = false;
  Wakeup reader_;
  Wakeup writer_;
};

}  // namespace server
