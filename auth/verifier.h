// The checks a token must pass before a connection is let in: its form, its algorithm and key,
// its signature, and its claims against the configured issuer, audience and clock skew.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/keys.h"
#include "auth/refusal.h"
#include "auth/token.h"

namespace auth {

struct Policy {
  // Empty: any issuer, and any audience.
  std::string Issuer;
  std::string Audience;
  // Clock skew allowed on either side of exp and nbf.
  std::chrono::seconds Leeway{0};
};

// The claims of a token that passed every check.
struct Accepted {
  Claims Payload;
  // Seconds since the epoch past which the token no longer passes, leeway included.
  double ExpiresAt = 0;
};

using Verdict = std::variant<Accepted, Refusal>;

// Checks `compact` against `keys` and `policy` at `now` (seconds since the epoch). The first
// failed check gives the refusal: the form (malformed), alg (not allowed: anything but RS256,
// ES256 and HS256, or one with no key of its kind), the key (unknown: no key of that kind has the
// token's kid, or the token has none and the kind has several keys; an HS256 secret, having no
// kid, serves any), the signature, then the claims: "sub" and "exp" present (else malformed),
// exp, nbf, iss, aud.
Verdict Verify(std::string_view compact, const KeySet& keys, const Policy& policy, double now);

// Seconds since the epoch by the system clock.
double Now();

}  // namespace auth
