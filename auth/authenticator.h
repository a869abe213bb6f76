// The handshake's token check as one object: where the token is looked for, the keys (which
// SIGHUP may replace while connections are checked), the policy, and the identity an accepted
// token gives the connection's backend calls.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/keys.h"
#include "auth/refusal.h"
#include "auth/token_source.h"
#include "auth/verifier.h"
#include "errors/error.h"
#include "http/exchange.h"

namespace auth {

struct Settings {
  // At least one of the two is set.
  std::string JwksFile;
  std::string HmacSecretFile;
  TokenPlaces Places;
  Policy Checks;
  // Claim names as the tokens write them.
  std::vector<std::string> ForwardClaims;
};

// The field name that carries the subject on every backend call.
inline constexpr std::string_view kUserIDField = "x-user-id";

// Header fields, name and value, for the connection's backend calls.
using Identity = std::vector<std::pair<std::string, std::string>>;

struct Admitted {
  // x-user-id first, then x-claim-<name> for each forwarded claim the token has, in the order
  // of ForwardClaims.
  Identity Fields;
  double ExpiresAt = 0;
};

using Admission = std::variant<Admitted, Refusal>;

class Authenticator {
 public:
  // Reads both key files; a failure names the setting of the file at fault.
  static errors::Result<std::shared_ptr<Authenticator>> New(Settings settings);

  // The verdict on the token `request` carries, at the time of the call. A token whose "sub" is
  // empty or holds bytes other than visible ASCII and spaces is malformed: the backend could not
  // be told who it is. Safe from any thread, also while Reload runs.
  Admission Admit(const http::Request& request) const;
  // The verdict on `token` itself, found wherever, as Admit gives it.
  Admission Check(std::string_view token) const;

  // Reads both key files again and uses their keys from now on; when one fails, the keys in use
  // stay and the failure names the setting of that file.
  errors::Error Reload();

  // Every field name Admit may give, x-user-id first.
  std::vector<std::string> FieldNames() const;

  explicit Authenticator(Settings settings, std::shared_ptr<const KeySet> keys);

 private:
  const Settings settings_;
  std::atomic<std::shared_ptr<const KeySet>> keys_;
};

using AuthenticatorPtr = std::shared_ptr<Authenticator>;

// The metadata name of claim `name`: "x-claim-" and the name in lower case.
std::string ClaimField(std::string_view name);

}  // namespace auth
