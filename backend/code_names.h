// The names of gRPC's status codes, apart from gRPC itself, so that the metrics can label
// backend calls by code without depending on gRPC.
#pragma once

#include <array>
#include <string_view>

namespace backend {

// Indexed by code: "OK" for 0 … "Unauthenticated" for 16.
inline constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

}  // namespace backend
