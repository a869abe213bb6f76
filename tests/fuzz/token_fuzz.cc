// The token reader on arbitrary bytes, both as a compact token and as the header and claims
// (split at the first newline) of one: nothing crashes, base64url round-trips, and a token only
// gets past the checks with the secret's own signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "auth/base64url.h"
#include "auth/keys.h"
#include "auth/token.h"
#include "auth/verifier.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const auth::KeySet& Secret() {
  static const auth::KeySet* keys = [] {
    auto* set = new auth::KeySet;
    auth::Key key;
    key.Alg = auth::Algorithm::kHS256;
    key.Secret = "fuzz";
    set->Keys.push_back(key);
    return set;
  }();
  return *keys;
}

void Read(std::string_view compact) {
  std::optional<auth::Token> token = auth::ParseToken(compact);
  auth::Verdict verdict = auth::Verify(compact, Secret(), {}, 0);
  // Nothing here carries a signature made with the secret.
  Check(!std::holds_alternative<auth::Accepted>(verdict));
  if (!token) Check(std::get<auth::Refusal>(verdict) == auth::Refusal::kMalformed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(auth::DecodeBase64Url(auth::EncodeBase64Url(input)) == std::string(input));
  Read(input);
  const size_t newline = input.find('\n');
  if (newline != std::string_view::npos) {
    Read(auth::EncodeBase64Url(input.substr(0, newline)) + "." +
         auth::EncodeBase64Url(input.substr(newline + 1)) + ".c2ln");
  }
  return 0;
}
