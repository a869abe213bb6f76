// One HTTP/2 connection to a backend address: a gRPC channel, the stub that calls on it, and the
// counts the set it belongs to chooses by. Internal to backend/.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/channel_security.h"
#include "server_grpc.pb.h"

namespace backend {

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct SharedChannel {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::TemplatedGenericStub<ServerInput, ::grpc::ByteBuffer>> stub;
  std::atomic<int> inFlight{0};
  std::atomic<int64_t> lastDone{0};  // steady-clock nanoseconds when a call last ended

  // For the call that the channel was picked for, when it has ended.
  void CallEnded() {
    lastDone.store(SteadyNanos(), std::memory_order_relaxed);
    inFlight.fetch_sub(1, std::memory_order_relaxed);
  }
};

// The channel of index `index` in the set of `address`, secured as `security` says. gRPC gives
// channels with equal arguments one shared connection, so each index is one TCP connection.
std::shared_ptr<SharedChannel> OpenSharedChannel(const std::string& address,
                                                 const ChannelSecurity& security, int index);

// The gRPC channels opened here and not yet destroyed, wherever their end runs; for tests.
size_t LiveGrpcChannels();

inline thread_local bool inCallbackThread = false;

// Marks the running thread, while it lives, as one that finishes calls (a call queue's thread, or
// one of gRPC's callback threads): a channel whose last owner lets go there is destroyed on a
// thread of its own instead.
class CallbackThreadScope {
 public:
  CallbackThreadScope() { inCallbackThread = true; }
  ~CallbackThreadScope() { inCallbackThread = false; }
  CallbackThreadScope(const CallbackThreadScope&) = delete;
  CallbackThreadScope& operator=(const CallbackThreadScope&) = delete;
};

}  // namespace backend
