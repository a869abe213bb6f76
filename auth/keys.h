// The keys tokens are checked with: the public keys of a JSON Web Key Set and an HS256 secret.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace auth {

// The algorithms a token may be signed with, each tied to one kind of key.
enum class Algorithm { kRS256, kES256, kHS256 };

// The algorithm named `alg` exactly; none for every other name, "none" among them.
std::optional<Algorithm> AlgorithmNamed(std::string_view alg);

struct Key {
  Algorithm Alg = Algorithm::kRS256;
  std::optional<std::string> KeyID;  // "kid"
  // RS256 and ES256: the public key; shared, as OpenSSL's keys may be used from many threads.
  std::shared_ptr<EVP_PKEY> Public;
  // HS256: the secret.
  std::string Secret;
};

// Immutable once made, so that every I/O thread may check tokens with it at once.
struct KeySet {
  std::vector<Key> Keys;
};

// The RSA keys (2048 bits or more, for RS256) and EC P-256 keys (for ES256) of the JWKS `text`.
// Keys of another "kty", or marked for another "use" or "alg", are skipped; a key of ours that
// is malformed, a set that is not one, or one without any key of ours fails with the reason.
errors::Result<KeySet> ParseJwks(std::string_view text);

// ParseJwks of the file at `path`; a failure names what went wrong, not the setting.
errors::Result<KeySet> LoadJwksFile(const std::string& path);

// The HS256 secret: the file's bytes, one trailing newline dropped. Fails for a file that cannot
// be read or holds no secret.
errors::Result<Key> LoadHmacSecretFile(const std::string& path);

}  // namespace auth
