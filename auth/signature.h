// Signature checks of RS256, ES256 and HS256 (RFC 7518 §3), all done by OpenSSL.
#pragma once

#include <string_view>

#include "auth/keys.h"

namespace auth {

// True when `signature` signs `input` under `key` with the key's own algorithm. An ES256
// signature is the raw r||s of RFC 7518 §3.4, 64 bytes.
bool VerifySignature(const Key& key, std::string_view input, std::string_view signature);

}  // namespace auth
