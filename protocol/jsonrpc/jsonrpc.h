// The "jsonrpc" protocol: a body {"method": "Target.method", "params": [strings]} becomes one
// "exec" call on the backend, and the backend's result string comes back as {"result": ...}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "errors/error.h"
#include "pool/pool.h"
#include "protocol/handler.h"
#include "protocol/jsonrpc/call_settings.h"

namespace backend {
class KolvantaApiServerClient;
}  // namespace backend

namespace jsonrpc {

// The body of a request (not the envelope).
struct Request {
  std::string Method;
  std::vector<std::string> Params;
};

// The body of a result reply.
struct Response {
  std::string Result;
};

// Codes of the handler's error answers.
inline constexpr protocol::ErrorCode kParseError = -32700;
inline constexpr protocol::ErrorCode kMethodNotFound = -32601;
inline constexpr protocol::ErrorCode kInternalError = -32603;
inline constexpr protocol::ErrorCode kServerError = -32000;

// Reads a body with the envelope's key rules: as written first, else ASCII letters without
// regard to case; the last occurrence of a key wins; nulls leave fields empty.
errors::Result<Request> ParseRequest(std::string_view body);

// {"result":"..."}, or {} for an empty result.
std::string EncodeResponse(const Response& response);

// The backend addresses of a "gRpc" section, "host:port" each: Ip:Port, then the entries of
// Addresses. Fails, naming the setting and the fault, for an entry that is not "host:port" with
// a port from 1 to 65535 (an IPv6 address in brackets).
errors::Result<std::vector<std::string>> BackendAddresses(const config::GRpcConfig& grpc);

// The handler for the backends at `addresses` (BackendAddresses of the configuration's "gRpc"
// section), with its pool of backend clients (`IdleClients` made at once and kept idle) over at
// most `Connections` backend connections per backend address, secured and shaped as `settings`
// say; with several addresses, calls take the backends in turn. Logs the pool's error and ends
// the process with status 1 when the pool cannot be made.
protocol::HandlerPtr NewHandler(CallSettings settings, std::vector<std::string> addresses);

// The handler over a given pool of clients made by backend::NewClient.
protocol::HandlerPtr NewHandlerWithPool(pool::PoolPtr<backend::KolvantaApiServerClient> pool);

}  // namespace jsonrpc
