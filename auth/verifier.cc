/*
 * Turns a compact token into either its accepted claims or the first refusal met. Verify parses,
 * maps the algorithm name, has ChooseKey pick a key and checks the signature; only then does
 * CheckClaims read the claims, so a forged token learns nothing about the policy. The chosen key
 * is a pointer into the caller's KeySet, which must stay unchanged during the call.
 */
#include "auth/verifier.h"

#include <algorithm>

#include "auth/signature.h"

namespace auth {
namespace {

// The key a token of `alg` with `kid` is checked with; the refusal when there is none.
std::variant<const Key*, Refusal> ChooseKey(const KeySet& keys, Algorithm alg,
                                            const std::optional<std::string>& kid) {
  const Key* chosen = nullptr;
  size_t ofKind = 0;
  for (const Key& key : keys.Keys) {
    if (key.Alg != alg) continue;
    ++ofKind;
    // When either side lacks an id, the first such key is only a fallback: the loop goes on, since
    // a later exact match wins.
    if (!kid || !key.KeyID) {
      if (!chosen) chosen = &key;
    } else if (*key.KeyID == *kid) {
      return &key;
    }
  }
  // Never another kind's key: that is what keeps an HS256 token away from a public key.
  if (ofKind == 0) return Refusal::kAlgorithmNotAllowed;
  // A named kid that matched nothing is refused here even if a key without an id was kept as
  // fallback.
  if (kid && alg != Algorithm::kHS256) return Refusal::kUnknownKey;
  if (!kid && ofKind > 1) return Refusal::kUnknownKey;
  if (!chosen) return Refusal::kUnknownKey;
  return chosen;
}

std::optional<Refusal> CheckClaims(const Claims& claims, const Policy& policy, double now) {
  if (!claims.Subject || !claims.Expiry) return Refusal::kMalformed;
  const double leeway = static_cast<double>(policy.Leeway.count());
  // With exp 1000 and a leeway of 30, 1029 passes and 1030 is refused; with nbf 1000, 970 already
  // passes.
  if (now >= *claims.Expiry + leeway) return Refusal::kExpired;
  if (claims.NotBefore && now + leeway < *claims.NotBefore) return Refusal::kNotYetValid;
  // An absent issuer compares unequal to the policy's, so it is refused too.
  if (!policy.Issuer.empty() && claims.Issuer != policy.Issuer) return Refusal::kWrongIssuer;
  if (!policy.Audience.empty() && std::find(claims.Audience.begin(), claims.Audience.end(),
                                            policy.Audience) == claims.Audience.end()) {
    return Refusal::kWrongAudience;
  }
  return std::nullopt;
}

}  // namespace

Verdict Verify(std::string_view compact, const KeySet& keys, const Policy& policy, double now) {
  std::optional<Token> token = ParseToken(compact);
  if (!token) return Refusal::kMalformed;
  std::optional<Algorithm> alg = AlgorithmNamed(token->Algorithm);
  if (!alg) return Refusal::kAlgorithmNotAllowed;
  auto chosen = ChooseKey(keys, *alg, token->KeyID);
  if (auto* refusal = std::get_if<Refusal>(&chosen)) return *refusal;
  if (!VerifySignature(*std::get<const Key*>(chosen), token->SigningInput, token->Signature)) {
    return Refusal::kBadSignature;
  }
  if (auto refusal = CheckClaims(token->Payload, policy, now)) return *refusal;
  Accepted accepted;
  accepted.ExpiresAt = *token->Payload.Expiry + static_cast<double>(policy.Leeway.count());
  accepted.Payload = std::move(token->Payload);
  return accepted;
}

double Now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace auth
