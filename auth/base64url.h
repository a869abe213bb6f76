// The unpadded base64url alphabet of compact JWS and of JSON Web Keys (RFC 7515 §2).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth {

// The bytes `text` encodes; none for a character outside the alphabet, padding, a length no
// encoding has, or unused low bits that are not zero (so each byte string has one encoding).
std::optional<std::string> DecodeBase64Url(std::string_view text);

std::string EncodeBase64Url(std::string_view bytes);

}  // namespace auth
