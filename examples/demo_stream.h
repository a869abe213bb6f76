// The demo backend's streams: a plan of results written one at a time on a server-streaming call,
// each only once the one before has gone out, and cut short when the caller cancels.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <string>

#include "server_grpc.pb.h"

namespace demo {

struct StreamPlan {
  std::string name;                        // "Target.method", for the cancellation line
  int count = 0;                           // results to write
  std::chrono::milliseconds interval{0};   // before each result; 0 = none
  std::function<std::string(int)> result;  // the i-th result, i from 1 to count
};

// Writes the plan's results and ends the call OK. A cancellation (the caller's, or its
// connection's end) ends it at once and prints "<name> cancelled after <i> of <count> results"
// on standard output, so that a person watching the backend sees it arrive. The reactor deletes
// itself once gRPC is done with it.
grpc::ServerWriteReactor<ServerOutput>* WriteStream(StreamPlan plan);

// A stream that ends at once with `status`, before any result.
grpc::ServerWriteReactor<ServerOutput>* FailStream(grpc::Status status);

}  // namespace demo
