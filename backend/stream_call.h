// The backend's server-streaming call "execStream": one input, any number of results, each
// asked for only once the one before it has been dealt with, so that a reader who does not keep
// up holds the backend back through gRPC's flow control instead of filling our memory. Made on a
// backend connection like Exec, so it goes where a unary call of the same client would go. No
// gRPC header is needed to use it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "backend/client.h"
#include "backend/connection.h"
#include "backend/status.h"
#include "server_grpc.pb.h"

namespace backend {

// What a stream call tells whoever started it, on a thread of the call queues; neither blocks.
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;
  // One result of the backend, in the backend's order. True when it has been dealt with
  // already, and the call asks for the next one at once; false: only when told to
  // (StreamCall::Next).
  virtual bool Received(std::string result) = 0;
  // The call has ended, once and last: OK when the backend ended it, else the failure
  // (Canceled after Cancel).
  virtual void Ended(Status status) = 0;
};

class StreamCall {
 public:
  virtual ~StreamCall() = default;
  // Asks for the result after the last one received. Once after each Received that said
  // false, from any thread, also after Cancel: a call left without it never ends.
  virtual void Next() = 0;
  // Cancels the call (the backend sees the cancellation); safe from any thread, harmless once
  // the call has ended.
  virtual void Cancel() = 0;
};

// Starts "/KolvantaApiServer/execStream" with `input` on the next channel of `connection`, with
// the deadline (`timeout`, 0: none) and the metadata of `options` (its Cancel is not used). The
// call keeps `receiver` until it has told it Ended; that may come before this returns, when the
// connection is closed.
std::shared_ptr<StreamCall> StartStream(Connection& connection, const CallOptions& options,
                                        ServerInput input,
                                        std::shared_ptr<StreamReceiver> receiver);

}  // namespace backend
