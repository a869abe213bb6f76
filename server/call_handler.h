// A message's call as the one-at-a-time reading loop makes it: the reply is encoded where the
// answer comes and written from there through the connection's lent write side, or brought back
// to the loop.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"
#include "metrics/counter.h"
#include "netio/asio.h"
#include "protocol/handler.h"
#include "server/envelope.h"
#include "server/hang_up_canceller.h"
#include "websocket/connection.h"

namespace server {

// A text message must be UTF-8 throughout, so a reply is encoded for the kind it goes out in.
inline ReplyFrame FrameOf(int64_t messageType) {
  return messageType == websocket::TextMessage ? ReplyFrame::Text : ReplyFrame::Binary;
}

// A call's reply as the reading loop resumes with it, encoded on the thread that got the answer.
struct Answer {
  // The reply still to be written, unless it went out through the connection's loan.
  std::string payload;
  errors::Error encodeErr;
  // Where the reply is counted once written.
  metrics::Counter* replies = nullptr;
  websocket::LentWrite lent = websocket::LentWrite::NotLent;
  // The handler threw instead of answering.
  bool raised = false;
};

// What the reading loop hands CallHandler; everything referred to stays until the call resumes it.
struct LoopCall {
  protocol::Handler& handler;
  const protocol::Call& call;
  // Its protocol and ID go to the reply.
  Request& request;
  websocket::Connection& conn;
  // The kind of message the reply goes out in.
  int64_t messageType = 0;
  bool lend = false;
  HangUpCanceller& hangUps;
  uint64_t& ticket;
};

// Calls the handler and resumes the reading loop with the reply. The reply is encoded where the
// answer comes. With `lend` the connection's write side is lent for the call (until the handler
// leaves a cancel hook), so that the answer's thread writes the reply itself while the
// connection's executor sleeps, and the loop resumes once the connection has the write side back
// (when the peer next sends, or sooner): no post and no wake-up only to write. Otherwise, or
// when the loan has ended before the answer, the answer is posted to the executor. Only the first
// answer counts. A cancel hook goes to `hangUps`, which gives `ticket` for it.
netio::asio::awaitable<Answer> CallHandler(const LoopCall& loop, std::string body);

}  // namespace server
