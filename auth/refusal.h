// Why a token was not accepted, and the text each reason is answered with.
#pragma once

#include <string_view>

namespace auth {

enum class Refusal {
  kNoToken,
  kMalformed,
  kUnknownKey,
  kBadSignature,
  kExpired,
  kNotYetValid,
  kWrongIssuer,
  kWrongAudience,
  kAlgorithmNotAllowed,
};

// The reason's text, as a refused handshake's body names it.
constexpr std::string_view RefusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNoToken:
      return "no token";
    case Refusal::kMalformed:
      return "malformed token";
    case Refusal::kUnknownKey:
      return "unknown key";
    case Refusal::kBadSignature:
      return "bad signature";
    case Refusal::kExpired:
      return "token expired";
    case Refusal::kNotYetValid:
      return "token not yet valid";
    case Refusal::kWrongIssuer:
      return "wrong issuer";
    case Refusal::kWrongAudience:
      return "wrong audience";
    case Refusal::kAlgorithmNotAllowed:
      return "algorithm not allowed";
  }
  return "malformed token";
}

}  // namespace auth
