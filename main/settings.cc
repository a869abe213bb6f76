#include "main/settings.h"

#include <cstdint>
#include <limits>
#include <string>

#include "protocol/jsonrpc/jsonrpc.h"
#include "server/allowed_origins.h"

namespace kolvanta {
namespace {

errors::Error Invalid(const char* setting, const std::string& reason) {
  return errors::New(std::string(setting) + ": " + reason);
}

void CheckWebsocket(const config::WebsocketConfig& websocket, Settings& settings,
                    std::vector<errors::Error>& faults) {
  if (websocket.AllowedOrigins) {
    auto [origins, malformed] = server::AllowedOrigins::Parse(*websocket.AllowedOrigins);
    if (malformed) faults.push_back(Invalid("websocket.AllowedOrigins", malformed.Text()));
    if (!websocket.AllowedOrigins->empty()) settings.Origins = std::move(origins);
  }
  if (websocket.AllowedHosts && !websocket.AllowedHosts->empty()) {
    auto [hosts, malformed] = server::AllowedHosts::Parse(*websocket.AllowedHosts);
    if (malformed) faults.push_back(Invalid("websocket.AllowedHosts", malformed.Text()));
    settings.Hosts = std::move(hosts);
  }
  if (websocket.MaxInFlight < 0) {
    faults.push_back(Invalid("websocket.MaxInFlight", "must not be negative"));
  }
}

http::Limits ListenerLimits(const config::LimitsConfig& limits,
                            std::vector<errors::Error>& faults) {
  // Seconds beyond this would overflow the clock's nanosecond count once added to it.
  constexpr int64_t kLongestTimeout = std::numeric_limits<int32_t>::max();
  http::Limits out;
  // No route of the gateway takes a body, so none is read.
  out.RefuseBodies = true;
  if (limits.HeaderTimeout < 0 || limits.HeaderTimeout > kLongestTimeout) {
    faults.push_back(Invalid("limits.HeaderTimeout",
                             "must be from 0 to " + std::to_string(kLongestTimeout) + " seconds"));
  } else {
    out.HeaderTimeout = std::chrono::seconds(limits.HeaderTimeout);
  }
  if (limits.MaxConnections < 0) {
    faults.push_back(Invalid("limits.MaxConnections", "must not be negative"));
  } else {
    out.MaxConnections = limits.MaxConnections;
  }
  return out;
}

}  // namespace

std::pair<Settings, std::vector<errors::Error>> LoadSettings(const config::Config& cfg) {
  Settings settings;
  std::vector<errors::Error> faults;
  auto [calls, callsErr] = jsonrpc::LoadCallSettings(cfg.GRpc);
  if (callsErr) faults.push_back(callsErr);
  settings.Calls = std::move(calls);
  auto [addresses, addressesErr] = jsonrpc::BackendAddresses(cfg.GRpc);
  if (addressesErr) faults.push_back(addressesErr);
  settings.BackendAddresses = std::move(addresses);
  if (const auto& methods = cfg.Jsonrpc.AllowedMethods; methods && !methods->empty()) {
    auto [allowed, malformed] = jsonrpc::MethodAllowList::Parse(*methods);
    if (malformed) faults.push_back(Invalid("jsonrpc.AllowedMethods", malformed.Text()));
    settings.Calls.AllowedMethods = std::move(allowed);
  }
  CheckWebsocket(cfg.Websocket, settings, faults);
  settings.Limits = ListenerLimits(cfg.Limits, faults);
  if (cfg.Admin.Port != 0)
    settings.AdminAddress = cfg.Admin.Ip + ":" + std::to_string(cfg.Admin.Port);
  settings.DrainTimeout = std::chrono::seconds(cfg.Shutdown.DrainTimeout);
  return {std::move(settings), std::move(faults)};
}

}  // namespace kolvanta
