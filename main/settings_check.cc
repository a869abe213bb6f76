/*
 * Tests a few settings of the loaded configuration and returns the first fault, so the order of
 * the tests decides which of several is reported. It keeps nothing: the origins are parsed only to
 * learn whether they are well formed.
 */
#include "main/settings_check.h"

#include <cstdint>
#include <limits>
#include <string>

#include "server/allowed_origins.h"

namespace kolvanta {
namespace {

errors::Error Invalid(const char* setting, const std::string& reason) {
  return errors::New(std::string(setting) + ": " + reason);
}

}  // namespace

errors::Error CheckSettings(const config::Config& cfg) {
  if (cfg.Websocket.AllowedOrigins) {
    auto [origins, malformed] = server::AllowedOrigins::Parse(*cfg.Websocket.AllowedOrigins);
    if (malformed) return Invalid("websocket.AllowedOrigins", malformed.Text());
  }
  if (cfg.Websocket.MaxInFlight < 0) {
    return Invalid("websocket.MaxInFlight", "must not be negative");
  }
  // Seconds beyond this would overflow the clock's nanosecond count once added to it.
  constexpr int64_t kLongestTimeout = std::numeric_limits<int32_t>::max();
  // Both ends are allowed: 0 and 2147483647 pass, while -1 and 2147483648 are refused.
  if (cfg.Limits.HeaderTimeout < 0 || cfg.Limits.HeaderTimeout > kLongestTimeout) {
    return Invalid("limits.HeaderTimeout",
                   "must be from 0 to " + std::to_string(kLongestTimeout) + " seconds");
  }
  if (cfg.Limits.MaxConnections < 0) {
    return Invalid("limits.MaxConnections", "must not be negative");
  }
  return {};
}

}  // namespace kolvanta
