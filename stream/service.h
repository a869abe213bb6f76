// The stream service of the gateway: streams call "execStream" on the backends that jsonrpc calls
// "exec" on, shaped the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/handler.h"
#include "protocol/jsonrpc/call_settings.h"
#include "stream/stream.h"

namespace stream {

// The "stream" section, checked.
struct Settings {
  // Bounds a stream's whole life (it ends DeadlineExceeded); 0: no bound.
  std::chrono::seconds Timeout{0};
  // Streams one client may have open at once; one more is refused ResourceExhausted.
  int64_t MaxPerClient = 16;
  // Threads, each with a queue of its own, that the streams' results come to (see
  // backend::SetStreamQueues); 0: one for every four I/O threads.
  unsigned QueueThreads = 0;
};

// The service over the backends at `addresses` (BackendAddresses of the "gRpc" section), each
// call with the metadata, TLS and backend choice `calls` gives the jsonrpc calls. `jsonrpc` is
// the jsonrpc handler, whose Attach works out a client's metadata. Ends the process like the
// jsonrpc handler does when the backend connections cannot be made.
ServicePtr NewService(const protocol::HandlerPtr& jsonrpc, jsonrpc::CallSettings calls,
                      std::vector<std::string> addresses, int connections, Settings settings);

}  // namespace stream
