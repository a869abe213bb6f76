// The start-up step that turns the loaded record into the typed settings of everything the
// service offers beyond the record's own use: each is parsed and checked here once, files read
// once, and the parts that use them are handed the results.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticator.h"
#include "config/config.h"
#include "errors/error.h"
#include "http/limits.h"
#include "protocol/jsonrpc/call_settings.h"
#include "server/allowed_hosts.h"
#include "server/allowed_origins.h"
#include "server/client_address.h"
#include "server/rate_limit.h"
#include "stream/service.h"

namespace kolvanta {

struct Settings {
  // How every backend call is shaped and secured, TLS material already read and checked.
  jsonrpc::CallSettings Calls;
  // "host:port" each, the "gRpc" section's own address first.
  std::vector<std::string> BackendAddresses;
  // Parsed from a non-empty websocket.AllowedOrigins; none keeps the same-origin rule.
  std::optional<server::AllowedOrigins> Origins;
  // Parsed from a non-empty websocket.AllowedHosts; none lets every Host through.
  std::optional<server::AllowedHosts> Hosts;
  http::Limits Limits;
  // How fast each connection may send; the zero value limits nothing.
  server::RateLimitSettings MessageRate;
  // Zero: no limit.
  int64_t ConnectionsPerAddress = 0;
  // Parsed from limits.TrustedProxies; empty: the TCP peer is the client.
  server::TrustedProxies Proxies;
  // "host:port" of the admin listener; empty: none.
  std::string AdminAddress;
  // Zero: SIGTERM and SIGINT end the process at once instead of draining it.
  std::chrono::seconds DrainTimeout{0};
  // The token check of every handshake, its key files read; null while auth is off.
  auth::AuthenticatorPtr Auth;
  // Protocol "stream"; none unless stream.Enabled.
  std::optional<stream::Settings> Streams;
};

// The settings of `cfg`, and one failure for each setting at fault, as
// "<section>.<Key>: <reason>"; the settings are usable only when there is none.
std::pair<Settings, std::vector<errors::Error>> LoadSettings(const config::Config& cfg);

}  // namespace kolvanta
