/*
 * Builds the typed settings from the loaded configuration, gathering faults in one list instead of
 * stopping at the first. LoadSettings hands the same Settings and list to its helpers in turn; a
 * range check that fails adds a fault and leaves the field it would have set at its default. The
 * call settings have to be stored before the rest, because the method allow-list is written into
 * them and CheckAuth compares their forwarded headers with the fields that come from the token.
 * Faults do not hold back the result, so both are returned together.
 */
#include "main/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>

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
    // An empty list leaves Origins unset, so it means the same as no list at all.
    if (!websocket.AllowedOrigins->empty()) settings.Origins = std::move(origins);
  }
  if (websocket.AllowedHosts && !websocket.AllowedHosts->empty()) {
    auto [hosts, malformed] = server::AllowedHosts::Parse(*websocket.AllowedHosts);
    if (malformed) faults.push_back(Invalid("websocket.AllowedHosts", malformed.Text()));
    settings.Hosts = std::move(hosts);
  }
  // Only checked here: Settings has no field that carries this value on.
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
  // The upper bound, 2147483647 seconds or about 68 years, is some 2.1e18 nanoseconds, which
  // leaves room for the clock's own reading below the 9.2e18 a signed 64-bit count can hold.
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

// The burst defaults to one second's worth of messages, and is never less than one message.
server::RateLimitSettings MessageRate(const config::LimitsConfig& limits,
                                      std::vector<errors::Error>& faults) {
  server::RateLimitSettings out;
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // along with negative numbers. Infinity passes the comparison and needs its own test.
  if (!(limits.MessagesPerSecond >= 0) || std::isinf(limits.MessagesPerSecond)) {
    faults.push_back(Invalid("limits.MessagesPerSecond", "must be a number from 0 up"));
    return out;
  }
  if (limits.MessageBurst < 0) {
    faults.push_back(Invalid("limits.MessageBurst", "must not be negative"));
    return out;
  }
  // A rate of zero returns the untouched default, which limits nothing. A burst given without a
  // rate would have no effect, so it is reported rather than silently dropped.
  if (limits.MessagesPerSecond == 0) {
    if (limits.MessageBurst > 0) {
      faults.push_back(Invalid("limits.MessageBurst", "needs limits.MessagesPerSecond"));
    }
    return out;
  }
  out.MessagesPerSecond = limits.MessagesPerSecond;
  // Without a configured burst the rate is rounded up: 2.5 messages a second gives 3, and 0.2
  // gives 1. The cap of 1e18 is applied before the cast, since converting a double beyond the
  // range of int64_t is undefined behaviour.
  out.MessageBurst =
      limits.MessageBurst > 0
          ? limits.MessageBurst
          : std::max<int64_t>(
                1, static_cast<int64_t>(std::ceil(std::min(limits.MessagesPerSecond, 1e18))));
  return out;
}

// A claim's name must make a metadata name gRPC accepts once lower-cased.
bool MetadataName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Lower-cases ASCII letters only and by hand, so the result does not depend on the locale. A
    // byte outside ASCII matches none of the ranges below and makes the name unacceptable.
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' ||
          lower == '_' || lower == '.')) {
      return false;
    }
  }
  return true;
}

// Auth is on when either key file is set. Its key files are read here, once; the relay is told
// which fields carry the identity, and a forwarded header may not pose as one of them.
void CheckAuth(const config::AuthConfig& section, Settings& settings,
               std::vector<errors::Error>& faults) {
  // Returning here leaves settings.Auth null, and the rest of the section is then not checked at
  // all.
  if (section.JwksFile.empty() && section.HmacSecretFile.empty()) return;
  constexpr int64_t kLongestLeeway = std::numeric_limits<int32_t>::max();
  auth::Settings checks;
  checks.JwksFile = section.JwksFile;
  checks.HmacSecretFile = section.HmacSecretFile;
  checks.Places.Cookie = section.TokenCookie;
  checks.Places.Query = section.TokenQuery;
  checks.Checks.Issuer = section.Issuer;
  checks.Checks.Audience = section.Audience;
  if (section.Leeway < 0 || section.Leeway > kLongestLeeway) {
    faults.push_back(
        Invalid("auth.Leeway", "must be from 0 to " + std::to_string(kLongestLeeway) + " seconds"));
  } else {
    checks.Checks.Leeway = std::chrono::seconds(section.Leeway);
  }
  // Holds the field names that claims map to, not the claims themselves, so two different
  // spellings are also caught as duplicates when ClaimField gives both the same field.
  std::set<std::string> fields;
  for (const std::string& claim : section.ForwardClaims.value_or(std::vector<std::string>{})) {
    if (!MetadataName(claim)) {
      faults.push_back(
          Invalid("auth.ForwardClaims",
                  "\"" + claim + "\" cannot name metadata: letters, digits, -, _ and . only"));
    } else if (!fields.insert(auth::ClaimField(claim)).second) {
      faults.push_back(Invalid("auth.ForwardClaims", "\"" + claim + "\" named twice"));
    } else {
      checks.ForwardClaims.push_back(claim);
    }
  }
  // Runs even when a value above was refused, so that a fault found by New is reported in the same
  // pass. If New fails, its error is added as it stands and Auth stays null.
  auto [authenticator, err] = auth::Authenticator::New(std::move(checks));
  if (err) {
    faults.push_back(err);
    return;
  }
  // Stored before the loop below, which looks up each forwarded header in this list.
  // ForwardHeaders was filled by LoadCallSettings, so this function must run after settings.Calls
  // has been assigned.
  settings.Calls.IdentityHeaders = authenticator->FieldNames();
  for (const std::string& name : settings.Calls.ForwardHeaders) {
    const auto& identity = settings.Calls.IdentityHeaders;
    if (std::find(identity.begin(), identity.end(), name) != identity.end()) {
      faults.push_back(
          Invalid("gRpc.ForwardHeaders", name + " comes from the token while auth is on"));
    }
  }
  settings.Auth = std::move(authenticator);
}

// The process's own threads and memory.
void CheckProcess(const config::Config& cfg, Settings& settings,
                  std::vector<errors::Error>& faults) {
  // Far above any machine's useful count, and low enough that a typo fails rather than starting
  // a process with a million threads.
  constexpr int64_t kMostIoThreads = 1024;
  // The range is tested on the signed value before the cast below; a negative number cast to
  // unsigned would turn into a huge thread count.
  if (cfg.Threads.IoThreads < 0 || cfg.Threads.IoThreads > kMostIoThreads) {
    faults.push_back(
        Invalid("threads.IoThreads", "must be from 0 to " + std::to_string(kMostIoThreads)));
  } else {
    settings.IoThreads = static_cast<unsigned>(cfg.Threads.IoThreads);
  }
  constexpr int64_t kLongestTrimInterval = 3600;
  if (cfg.Memory.TrimInterval < 0 || cfg.Memory.TrimInterval > kLongestTrimInterval) {
    faults.push_back(
        Invalid("memory.TrimInterval",
                "must be from 0 to " + std::to_string(kLongestTrimInterval) + " seconds"));
  } else {
    settings.TrimInterval = std::chrono::seconds(cfg.Memory.TrimInterval);
  }
}

// Checked whether or not the protocol is on, so that a bad value is found before it is turned on.
void CheckStream(const config::StreamConfig& section, Settings& settings,
                 std::vector<errors::Error>& faults) {
  constexpr int64_t kLongestTimeout = std::numeric_limits<int32_t>::max();
  stream::Settings checked;
  // Remembers a fault in any of the three values, because the section is adopted as a whole or not
  // at all.
  bool valid = true;
  if (section.Timeout < 0 || section.Timeout > kLongestTimeout) {
    faults.push_back(Invalid("stream.Timeout",
                             "must be from 0 to " + std::to_string(kLongestTimeout) + " seconds"));
    valid = false;
  } else {
    checked.Timeout = std::chrono::seconds(section.Timeout);
  }
  if (section.MaxPerClient < 0) {
    faults.push_back(Invalid("stream.MaxPerClient", "must not be negative"));
    // Zero is accepted but not copied, so the default of stream::Settings stays in force.
    valid = false;
  } else if (section.MaxPerClient > 0) {
    checked.MaxPerClient = section.MaxPerClient;
  }
  constexpr int64_t kMostQueueThreads = 1024;
  if (section.QueueThreads < 0 || section.QueueThreads > kMostQueueThreads) {
    faults.push_back(
        Invalid("stream.QueueThreads", "must be from 0 to " + std::to_string(kMostQueueThreads)));
    valid = false;
  } else {
    checked.QueueThreads = static_cast<unsigned>(section.QueueThreads);
  }
  // Streams stays empty if the protocol is off or a value was refused; a fault in a disabled
  // section is still in the list and still counts as a failure.
  if (valid && section.Enabled) settings.Streams = checked;
}

}  // namespace

// Works through the sections one by one and never returns early, so a single run reports faults
// from all of them. Results of the parsers are stored even beside an error, which is why the
// settings mean something only when the fault list is empty.
std::pair<Settings, std::vector<errors::Error>> LoadSettings(const config::Config& cfg) {
  Settings settings;
  std::vector<errors::Error> faults;
  auto [calls, callsErr] = jsonrpc::LoadCallSettings(cfg.GRpc);
  if (callsErr) faults.push_back(callsErr);
  // Replaces the whole of Calls, so it must come before the allow-list is set below and before
  // CheckAuth adds the identity headers; a later assignment would wipe out both.
  settings.Calls = std::move(calls);
  auto [addresses, addressesErr] = jsonrpc::BackendAddresses(cfg.GRpc);
  if (addressesErr) faults.push_back(addressesErr);
  settings.BackendAddresses = std::move(addresses);
  // An absent and an empty list are treated alike: AllowedMethods keeps what LoadCallSettings left
  // there.
  if (const auto& methods = cfg.Jsonrpc.AllowedMethods; methods && !methods->empty()) {
    auto [allowed, malformed] = jsonrpc::MethodAllowList::Parse(*methods);
    if (malformed) faults.push_back(Invalid("jsonrpc.AllowedMethods", malformed.Text()));
    settings.Calls.AllowedMethods = std::move(allowed);
  }
  CheckWebsocket(cfg.Websocket, settings, faults);
  settings.Limits = ListenerLimits(cfg.Limits, faults);
  settings.MessageRate = MessageRate(cfg.Limits, faults);
  if (cfg.Limits.ConnectionsPerAddress < 0) {
    faults.push_back(Invalid("limits.ConnectionsPerAddress", "must not be negative"));
  } else {
    settings.ConnectionsPerAddress = cfg.Limits.ConnectionsPerAddress;
  }
  if (cfg.Limits.TrustedProxies) {
    auto [proxies, malformed] = server::TrustedProxies::Parse(*cfg.Limits.TrustedProxies);
    if (malformed) faults.push_back(Invalid("limits.TrustedProxies", malformed.Text()));
    settings.Proxies = std::move(proxies);
  }
  // Port 0 means no admin listener, and the address then stays empty.
  if (cfg.Admin.Port != 0)
    settings.AdminAddress = cfg.Admin.Ip + ":" + std::to_string(cfg.Admin.Port);
  settings.DrainTimeout = std::chrono::seconds(cfg.Shutdown.DrainTimeout);
  CheckAuth(cfg.Auth, settings, faults);
  CheckProcess(cfg, settings, faults);
  CheckStream(cfg.Stream, settings, faults);
  return {std::move(settings), std::move(faults)};
}

}  // namespace kolvanta
