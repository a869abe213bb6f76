/*
 * Turns key files into the keys that signatures are checked with. LoadJwksFile reads the text and
 * gives it to ParseJwks, which copies an entry's members into a jwk, picks RSAKey or P256Key by
 * its type, and gets an OpenSSL key back by way of FromParams. LoadHmacSecretFile takes the
 * shorter way, from file bytes straight to a Key. Parse errors gain context as they rise: the
 * key's index in ParseJwks, then the path in LoadJwksFile.
 */
#include "auth/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/base64url.h"
#include "json/json.h"

namespace auth {
namespace {

// RFC 7518 §3.3: RS256 keys are 2048 bits or more.
constexpr int kLeastRSABits = 2048;
constexpr size_t kP256CoordinateBytes = 32;

using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Context = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The members as JSON strings, the numbers in them still base64url. An empty string stands for a
// missing member, except for kid, where hasKid tells "kid": "" from no kid at all.
struct jwk {
  std::string kty, use, alg, kid, crv, n, e, x, y;
  bool hasKid = false;
};

// Key files are small: a larger one is not a key file.
constexpr std::uintmax_t kLargestKeyFile = 1 << 20;

// A regular file only, so that a FIFO named by mistake cannot hold start-up (or SIGHUP) up.
errors::Result<std::string> ReadFile(const std::string& path) {
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file passes.
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec) return {"", errors::New("cannot read " + path + ": " + ec.message())};
  if (!std::filesystem::is_regular_file(status)) {
    return {"", errors::New("cannot read " + path + ": not a regular file")};
  }
  // A size that cannot be read is no failure here; opening and reading decide then. Exactly 1 MiB
  // still passes.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kLargestKeyFile) {
    return {"", errors::New(path + " is larger than 1 MiB")};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", errors::New("cannot read " + path)};
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets a failure bit on `text` only, so it comes back as an empty string and the
  // callers judge it.
  if (in.bad()) return {"", errors::New("cannot read " + path)};
  return {text.str(), {}};
}

// A public key made from `params`, checked by OpenSSL (an EC point must lie on its curve).
std::shared_ptr<EVP_PKEY> FromParams(const char* type, OSSL_PARAM_BLD* builder) {
  // The parameters are built here, while what the caller pushed into the builder still exists. A
  // failure from here on, of memory or of the key, gives the same null.
  Params params(OSSL_PARAM_BLD_to_param(builder), OSSL_PARAM_free);
  Context ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  // Owned from here on, so that a failed check frees it.
  std::shared_ptr<EVP_PKEY> key(made, EVP_PKEY_free);
  Context check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

Bignum BignumOf(const std::string& bytes) {
  return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()), nullptr),
                BN_free);
}

errors::Result<std::shared_ptr<EVP_PKEY>> RSAKey(const jwk& k) {
  auto n = DecodeBase64Url(k.n);
  auto e = DecodeBase64Url(k.e);
  if (!n || !e || n->empty() || e->empty()) return {nullptr, errors::New("RSA key without n or e")};
  // The builder holds pointers to these numbers, not copies, so both must live until FromParams
  // has built the parameters.
  Bignum modulus = BignumOf(*n);
  Bignum exponent = BignumOf(*e);
  ParamBuilder builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!modulus || !exponent || !builder ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get())) {
    return {nullptr, errors::New("RSA key cannot be made")};
  }
  auto key = FromParams("RSA", builder.get());
  if (!key) return {nullptr, errors::New("RSA key is not valid")};
  // Counts the bits of the modulus itself, so leading zero bytes in n do not help: 255 significant
  // bytes are at most 2040 bits and fail.
  if (EVP_PKEY_get_bits(key.get()) < kLeastRSABits) {
    return {nullptr, errors::New("RSA key of fewer than 2048 bits")};
  }
  return {key, {}};
}

errors::Result<std::shared_ptr<EVP_PKEY>> P256Key(const jwk& k) {
  if (k.crv != "P-256")
    return {nullptr, errors::New("EC key on curve \"" + k.crv + "\", not P-256")};
  auto x = DecodeBase64Url(k.x);
  auto y = DecodeBase64Url(k.y);
  // Coordinates are fixed in width: one whose leading zero byte was left out has 31 bytes and is
  // refused, as the point's layout would shift.
  if (!x || !y || x->size() != kP256CoordinateBytes || y->size() != kP256CoordinateBytes) {
    return {nullptr, errors::New("EC key without 32-byte x and y")};
  }
  // The uncompressed point: 0x04, then x and y.
  std::string point = "\x04" + *x + *y;
  ParamBuilder builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // prime256v1 is OpenSSL's name for P-256. The octet string is held by pointer, so `point` must
  // live until FromParams has built the parameters.
  if (!builder ||
      !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                       0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return {nullptr, errors::New("EC key cannot be made")};
  }
  auto key = FromParams("EC", builder.get());
  if (!key) return {nullptr, errors::New("EC key is not a point of P-256")};
  return {key, {}};
}

// Reads the members a key may have; a member of the wrong kind fails the key.
bool ReadJwk(const json::Value& value, jwk& k) {
  if (value.kind() != json::Kind::Object) return false;
  bool ok = true;
  value.ForEachMember([&](std::string_view key, const json::Value& member) {
    std::string* field = key == "kty"   ? &k.kty
                         : key == "use" ? &k.use
                         : key == "alg" ? &k.alg
                         : key == "kid" ? &k.kid
                         : key == "crv" ? &k.crv
                         : key == "n"   ? &k.n
                         : key == "e"   ? &k.e
                         : key == "x"   ? &k.x
                         : key == "y"   ? &k.y
                                        : nullptr;
    if (field == nullptr) return;
    if (member.kind() != json::Kind::String) {
      ok = false;
      return;
    }
    auto [text, err] = member.String();
    if (err) ok = false;
    *field = std::move(text);
    if (key == "kid") k.hasKid = true;
  });
  return ok;
}

}  // namespace

std::optional<Algorithm> AlgorithmNamed(std::string_view alg) {
  if (alg == "RS256") return Algorithm::kRS256;
  if (alg == "ES256") return Algorithm::kES256;
  if (alg == "HS256") return Algorithm::kHS256;
  return std::nullopt;
}

errors::Result<KeySet> ParseJwks(std::string_view text) {
  auto [doc, err] = json::Document::Parse(text);
  if (err) return {{}, errors::New("not JSON: " + err.Text())};
  std::optional<json::Value> keys;
  doc.Root().ForEachMember([&](std::string_view key, const json::Value& value) {
    if (key == "keys") keys = value;
  });
  if (!keys || keys->kind() != json::Kind::Array) {
    return {{}, errors::New("not a JSON Web Key Set: no \"keys\" array")};
  }
  KeySet set;
  size_t index = 0;
  for (const json::Value& value : keys->Elements()) {
    // Counts skipped entries too, so the number is the zero-based place in the array: a bad third
    // entry is "key 2".
    const std::string where = "key " + std::to_string(index++) + ": ";
    jwk k;
    // Runs before the entry is known to be ours: a kid that is no string fails the whole set, even
    // on an entry that would be skipped.
    if (!ReadJwk(value, k)) return {{}, errors::New(where + "not an object of strings")};
    if (!k.use.empty() && k.use != "sig") continue;
    Key made;
    // An entry without alg takes the algorithm of its type; RSA with alg RS512 falls to the last
    // branch and is skipped.
    if (k.kty == "RSA" && (k.alg.empty() || k.alg == "RS256")) {
      auto [key, keyErr] = RSAKey(k);
      if (keyErr) return {{}, errors::New(where + keyErr.Text())};
      made.Alg = Algorithm::kRS256;
      made.Public = std::move(key);
    } else if (k.kty == "EC" && (k.alg.empty() || k.alg == "ES256")) {
      auto [key, keyErr] = P256Key(k);
      if (keyErr) return {{}, errors::New(where + keyErr.Text())};
      made.Alg = Algorithm::kES256;
      made.Public = std::move(key);
    } else {
      continue;
    }
    if (k.hasKid) made.KeyID = k.kid;
    set.Keys.push_back(std::move(made));
  }
  if (set.Keys.empty()) return {{}, errors::New("no RS256 or ES256 key")};
  return {std::move(set), {}};
}

errors::Result<KeySet> LoadJwksFile(const std::string& path) {
  auto [text, err] = ReadFile(path);
  if (err) return {{}, err};
  auto [set, parseErr] = ParseJwks(text);
  // ReadFile's errors name the path already, those of ParseJwks do not.
  if (parseErr) return {{}, errors::New(path + ": " + parseErr.Text())};
  return {std::move(set), {}};
}

errors::Result<Key> LoadHmacSecretFile(const std::string& path) {
  auto [text, err] = ReadFile(path);
  if (err) return {{}, err};
  // Exactly one newline goes: "abc\n\n" keeps a newline and "abc\r\n" keeps the \r, as part of the
  // secret.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return {{}, errors::New(path + ": no secret")};
  Key key;
  key.Alg = Algorithm::kHS256;
  key.Secret = std::move(text);
  return {std::move(key), {}};
}

}  // namespace auth
