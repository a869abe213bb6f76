// How the relay shapes each backend call: the "gRpc" section's settings beside the address,
// checked, with the files they name read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/channel_security.h"
#include "config/config.h"
#include "errors/error.h"
#include "pool/pool.h"
#include "protocol/handler.h"
#include "protocol/jsonrpc/method_allow_list.h"

namespace backend {
class KolvantaApiServerClient;
}  // namespace backend

namespace jsonrpc {

// Below gRPC's usual limit of 8 KiB on a header list, leaving room for gRPC's own headers.
inline constexpr uint64_t kDefaultMaxForwardedBytes = 4096;

struct CallSettings {
  // Header names in lower case, each once, in the configured order.
  std::vector<std::string> ForwardHeaders;
  // Most ForwardedSize of one client's forwarded values together; never 0.
  uint64_t MaxForwardedBytes = kDefaultMaxForwardedBytes;
  bool ForwardClientInfo = false;
  // Fields the handshake's token check put into the upgrade request (the subject and the
  // forwarded claims), sent on each call before ForwardHeaders and never cut by their bound.
  std::vector<std::string> IdentityHeaders;
  // 0: no deadline.
  std::chrono::seconds Timeout{0};
  bool CancelOnDisconnect = false;
  // 0: no limit.
  uint32_t MaxInFlight = 0;
  // The methods relayed; none: every method.
  std::optional<MethodAllowList> AllowedMethods;
  // PEM texts; no roots, no TLS.
  backend::ChannelSecurity Security;
};

// The settings of `grpc`, or a failure that names the setting and the reason: a header name that
// may never be forwarded, a negative MaxForwardedBytes, a file that cannot be read or is empty, a
// TLS setting that cannot act without the others it needs.
errors::Result<CallSettings> LoadCallSettings(const config::GRpcConfig& grpc);

// Whether gRPC may carry `value` as metadata: visible ASCII and spaces only.
bool MetadataValueAllowed(std::string_view value);

// What one forwarded value adds to a call's header list as HTTP/2 counts it (RFC 7540 6.5.2):
// name and value as they go on the wire, plus 32.
uint64_t ForwardedSize(std::string_view name, std::string_view value);

// The handler over a given pool of clients made by backend::NewClient, shaping its calls as
// `settings` say.
protocol::HandlerPtr NewHandlerWithPool(pool::PoolPtr<backend::KolvantaApiServerClient> pool,
                                        CallSettings settings);

}  // namespace jsonrpc
