// Tokens (compact JWS) signed at test time, and the JSON Web Keys that check them; the keys are
// made by the openssl command in a folder of the test's.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace testsupport {

// base64url without padding.
std::string Base64Url(const std::string& bytes);

// header.claims.signature from the header's and the claims' JSON texts and the signature bytes.
std::string CompactToken(const std::string& header, const std::string& claims,
                         const std::string& signature);

// A token signed with HMAC-SHA256 under `secret`; the header is used as given.
std::string SignHS256(const std::string& secret, const std::string& header,
                      const std::string& claims);

class SigningKey {
 public:
  // An RSA key of `bits` (RS256) or, with bits 0, an EC P-256 key (ES256), made by openssl as
  // <dir>/<name>.key; null when openssl fails.
  static std::unique_ptr<SigningKey> Make(const std::string& dir, const std::string& name,
                                          int bits);
  ~SigningKey();

  // A token with `header` (used as given) and `claims`, signed by this key as RS256 or ES256
  // ask (ES256 as raw r||s).
  std::string Sign(const std::string& header, const std::string& claims) const;
  // The public key as a JWK; with "kid" when `kid` is not empty.
  std::string Jwk(const std::string& kid) const;
  // The public key in PEM, as an attacker would know it.
  std::string PublicPem() const;

 private:
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

// {"keys":[...]} of the given JWKs.
std::string Jwks(const std::vector<std::string>& keys);

}  // namespace testsupport
