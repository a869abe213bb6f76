// A compact JWS (header.payload.signature, RFC 7515 §7.1) read into what the checks need; nothing
// here is trusted before the signature has been verified.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth {

// A JSON value of the claims: the decoded text of a string, the compact text of anything else.
struct ClaimValue {
  bool IsString = false;
  std::string Text;
};

struct Claims {
  std::optional<std::string> Subject;  // "sub", when a string
  std::optional<double> Expiry;        // "exp", seconds since the epoch
  std::optional<double> NotBefore;     // "nbf"
  std::optional<std::string> Issuer;   // "iss"
  // "aud": one entry for a string, each entry of an array of strings.
  std::vector<std::string> Audience;
  // Every member, in the order written, for forwarding.
  std::vector<std::pair<std::string, ClaimValue>> Members;
};

struct Token {
  std::string Algorithm;             // "alg"
  std::optional<std::string> KeyID;  // "kid"
  // The first two parts with the dot between them, as signed.
  std::string SigningInput;
  std::string Signature;  // decoded
  Claims Payload;
};

// The token `compact` holds; none when it is not three base64url parts, a header and a claims
// set that are JSON objects with no key twice, "alg" a string, "kid" a string when present, no
// "crit", and the registered claims of the kinds they must have ("exp" and "nbf" numbers, "iss"
// and "sub" strings, "aud" a string or an array of strings).
std::optional<Token> ParseToken(std::string_view compact);

}  // namespace auth
