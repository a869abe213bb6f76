/*
 * Keeps replies in message order by giving each message a sequence number that also locates its
 * slot in a deque. The reader waits for room, then queues the message through Call or Refuse;
 * handlers' answers are posted back to the executor, where they fill their slots. The writer
 * alternates Front and Pop, so a late answer at the front holds back finished ones behind it.
 */
#include "server/reply_queue.h"

#include <atomic>
#include <utility>

#include "server/handler_call.h"

namespace server {

namespace asio = netio::asio;

// A capacity below 1 becomes 1, since with 0 WaitForRoom would wait until Stop.
ReplyQueue::ReplyQueue(asio::any_io_executor executor, int64_t capacity, HangUpCanceller& hangUps)
    : executor_(std::move(executor)),
      capacity_(capacity < 1 ? size_t{1} : static_cast<size_t>(capacity)),
      hangUps_(hangUps),
      reader_(executor_),
      writer_(executor_) {}

asio::awaitable<void> ReplyQueue::Wakeup::Wait() {
  // With no reachable expiry, only Notify's cancel ends the wait.
  timer_.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await timer_.async_wait(netio::Redirect(ec));
}

asio::awaitable<void> ReplyQueue::WaitForRoom() {
  while (!stopped_ && replies_.size() >= capacity_) co_await reader_.Wait();
}

asio::awaitable<void> ReplyQueue::WaitUntilEmpty() {
  while (!stopped_ && !replies_.empty()) co_await reader_.Wait();
}

void ReplyQueue::Call(protocol::Handler& handler, const protocol::ClientState* state,
                      Request request) {
  std::string body = std::move(*request.Body);
  request.Body.reset();
  // With front_ at 5 and two replies owed this is 7, at index 2; after one Pop the same number
  // finds index 1.
  const uint64_t sequence = front_ + replies_.size();
  replies_.push_back(Reply{std::move(request), {}, std::nullopt, false, false});

  // Only the first answer counts; it is posted to the executor and nothing else happens on the
  // handler's thread.
  struct Pending {
    Pending(std::shared_ptr<ReplyQueue> q, uint64_t s) : queue(std::move(q)), sequence(s) {}
    std::shared_ptr<ReplyQueue> queue;
    uint64_t sequence;
    std::atomic<bool> answered{false};
  };
  // The shared pointer keeps the queue alive until the handler lets go of its callback.
  auto pending = std::make_shared<Pending>(shared_from_this(), sequence);
  auto complete = [pending](Outcome outcome) {
    if (pending->answered.exchange(true)) return;
    asio::post(pending->queue->executor_, [pending, outcome = std::move(outcome)]() mutable {
      pending->queue->answer(pending->sequence, std::move(outcome));
    });
  };
  protocol::CancelHook cancel;
  const protocol::Call call{state, &cancel};
  HandleWith(handler, std::move(body), call, std::move(complete));
  // The answer is posted, so it comes after this, however early the handler gave it.
  replies_[sequence - front_].ticket = hangUps_.InFlight(cancel);
}

void ReplyQueue::Refuse(Request request, protocol::Error error) {
  request.Body.reset();
  replies_.push_back(Reply{std::move(request), {}, std::move(error), false, true});
  // Behind other replies no wake is needed: Front tests the new front before it waits.
  if (replies_.size() == 1) writer_.Notify();
}

void ReplyQueue::answer(uint64_t sequence, Outcome answered) {
  // Testing against front_ first keeps the unsigned subtraction from wrapping.
  if (stopped_ || sequence < front_ || sequence - front_ >= replies_.size()) return;
  Reply& reply = replies_[sequence - front_];
  reply.result = std::move(answered.result);
  reply.error = std::move(answered.error);
  reply.raised = answered.raised;
  reply.answered = true;
  reply.cancelled = !hangUps_.Answered(reply.ticket);
  if (sequence == front_) writer_.Notify();
}

asio::awaitable<ReplyQueue::Reply*> ReplyQueue::Front() {
  while (!stopped_ && (replies_.empty() || !replies_.front().answered)) co_await writer_.Wait();
  // Appending to a deque leaves references to its elements valid, so Call and Refuse may run while
  // the writer holds this pointer.
  co_return stopped_ ? nullptr : &replies_.front();
}

void ReplyQueue::Pop() {
  replies_.pop_front();
  ++front_;
  reader_.Notify();
}

void ReplyQueue::Stop() {
  stopped_ = true;
  reader_.Notify();
  writer_.Notify();
}

}  // namespace server
