// How a finished gRPC call's status becomes the Status the relay sees. Internal to backend/.
#pragma once

#include <cstdint>

#include <grpcpp/support/status.h>

#include "backend/status.h"

namespace backend {

// The largest message, in bytes, sent or accepted in either direction.
inline constexpr int32_t kMaxMessageBytes = 4 * 1024 * 1024;

// The call's code and message, with the details unpacked from "grpc-status-details-bin"
// (google.rpc.Status; empty when absent or unreadable). Two local failures are reworded:
// a refusal because the connection is in transient failure (`connectionReady` false), and an
// answer over the receive limit.
Status FromGRPC(const ::grpc::Status& status, bool connectionReady);

}  // namespace backend
