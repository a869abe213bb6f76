/*
 * Checks one signature with the key's own algorithm. VerifySignature branches on key.Alg: RS256
 * goes to VerifyDigest as it is, ES256 goes through ToDER first, and HS256 computes the MAC anew
 * and compares. A missing key, a wrong length or an OpenSSL error comes out as false, the same as
 * a mismatch.
 */
#include "auth/signature.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace auth {
namespace {

constexpr size_t kES256SignatureBytes = 64;
constexpr size_t kSHA256Bytes = 32;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool VerifyDigest(EVP_PKEY* key, std::string_view input, std::string_view der) {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  // Gives 0 for a mismatch and may give a negative number for an error, so only 1 counts.
  return EVP_DigestVerify(ctx.get(), Bytes(der), der.size(), Bytes(input), input.size()) == 1;
}

// EVP takes ECDSA signatures in DER; a token carries r and s as two 32-byte numbers.
std::string ToDER(std::string_view raw) {
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // Reads 64 bytes whatever the length of `raw`, which the caller has checked.
  BIGNUM* r = BN_bin2bn(Bytes(raw), kES256SignatureBytes / 2, nullptr);
  BIGNUM* s = BN_bin2bn(Bytes(raw) + kES256SignatureBytes / 2, kES256SignatureBytes / 2, nullptr);
  // On success `sig` takes r and s over; on failure they are still ours, and BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer, which is why it is freed below.
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

bool VerifyHMAC(const std::string& secret, std::string_view input, std::string_view signature) {
  if (signature.size() != kSHA256Bytes) return false;
  unsigned char mac[kSHA256Bytes];
  size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                Bytes(input), input.size(), mac, sizeof mac, &length) == nullptr ||
      length != kSHA256Bytes) {
    return false;
  }
  // Compares in constant time, so that the time taken does not tell how many leading bytes match.
  return CRYPTO_memcmp(mac, signature.data(), kSHA256Bytes) == 0;
}

}  // namespace

bool VerifySignature(const Key& key, std::string_view input, std::string_view signature) {
  switch (key.Alg) {
    case Algorithm::kRS256:
      return key.Public && VerifyDigest(key.Public.get(), input, signature);
    case Algorithm::kES256: {
      if (!key.Public || signature.size() != kES256SignatureBytes) return false;
      const std::string der = ToDER(signature);
      return !der.empty() && VerifyDigest(key.Public.get(), input, der);
    }
    case Algorithm::kHS256:
      return !key.Secret.empty() && VerifyHMAC(key.Secret, input, signature);
  }
  return false;
}

}  // namespace auth
