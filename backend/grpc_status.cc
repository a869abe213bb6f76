/*
 * Converts a finished gRPC status into the backend's Status, keeping the code's number and
 * unpacking the serialized details. Two local failures are recognised by code and message text
 * together and get a new message; other messages pass through unchanged.
 */
#include "backend/grpc_status.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "google/rpc/status.pb.h"

namespace backend {
namespace {

// gRPC C++'s wording for a fail-fast call refused while no address can be connected.
constexpr std::string_view kRefusedPrefix = "failed to connect to all addresses";

std::vector<StatusDetail> UnpackDetails(const std::string& bin) {
  std::vector<StatusDetail> details;
  if (bin.empty()) return details;
  google::rpc::Status proto;
  if (!proto.ParseFromString(bin)) return details;
  details.reserve(proto.details_size());
  for (const auto& any : proto.details()) details.push_back({any.type_url(), any.value()});
  return details;
}

// gRPC C++ says "Received message larger than max (<size> vs. <limit>)" for an answer over the
// receive limit.
bool ParseTooLarge(const std::string& message, uint64_t& size, int64_t& limit) {
  int consumed = 0;
  // %n is not counted in sscanf's result, so a match returns 2. If the closing parenthesis is
  // missing, `consumed` stays 0 and the length check fails.
  if (std::sscanf(message.c_str(),
                  "Received message larger than max (%" SCNu64 " vs. %" SCNd64 ")%n", &size, &limit,
                  &consumed) != 2) {
    return false;
  }
  // Text after the parenthesis rejects the match: "(5000000 vs. 4194304)" must end the message.
  return static_cast<size_t>(consumed) == message.size();
}

}  // namespace

Status FromGRPC(const ::grpc::Status& status, bool connectionReady) {
  Status out;
  out.code = static_cast<int32_t>(status.error_code());
  out.message = status.error_message();
  out.details = UnpackDetails(status.error_details());
  // An UNAVAILABLE that arrives while the connection is ready keeps its message.
  if (out.code == ::grpc::StatusCode::UNAVAILABLE && !connectionReady &&
      std::string_view(out.message).substr(0, kRefusedPrefix.size()) == kRefusedPrefix) {
    out.message = "grpc: the connection is unavailable";
  }
  uint64_t size = 0;
  int64_t limit = 0;
  if (out.code == ::grpc::StatusCode::RESOURCE_EXHAUSTED &&
      ParseTooLarge(out.message, size, limit)) {
    out.message = "grpc: received message larger than max (" + std::to_string(size) + " vs. " +
                  std::to_string(limit) + ")";
  }
  return out;
}

}  // namespace backend
