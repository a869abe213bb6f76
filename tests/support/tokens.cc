/*
 * Turns JSON texts into signed tokens, and OpenSSL keys into the JWK and PEM forms that check
 * them. SigningKey::Make has the openssl command write a private key file, loads it and hands the
 * key to the object, whose methods then sign with it or export its public half. Both ways of
 * signing encode header and claims first and sign that encoded text, because a verifier checks the
 * characters it receives. JSON is neither parsed nor escaped here, so callers pass finished JSON.
 */
#include "tests/support/tokens.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "tests/support/certificates.h"

namespace testsupport {
namespace {

// The unsigned view matters to Base64Url: a plain char above 0x7f may be negative, and shifting it
// would spill ones into the neighbouring bits.
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Big-endian bytes of `n`; width 0 gives the shortest form, a positive width pads with zeros on
// the left. A 31-byte number with width 32 comes out as 00 and then its 31 bytes.
std::string BignumBytes(const BIGNUM* n, int width = 0) {
  std::string out(static_cast<size_t>(width > 0 ? width : BN_num_bytes(n)), '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

std::string BignumParam(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* n = nullptr;
  // OpenSSL allocates the number because `n` starts as null, so it is freed below. A key without
  // this parameter gives an empty string.
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return {};
  std::string out = BignumBytes(n, width);
  BN_free(n);
  return out;
}

bool IsRSA(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA") == 1; }

}  // namespace

std::string Base64Url(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = Bytes(bytes)[i] << 16 | Bytes(bytes)[i + 1] << 8 | Bytes(bytes)[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  // One byte left over gives two characters, two give three, and the missing "=" is simply not
  // written: "f" (0x66) becomes "Zg" and "fo" becomes "Zm8".
  if (i + 1 == bytes.size()) {
    unsigned v = Bytes(bytes)[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned v = Bytes(bytes)[i] << 16 | Bytes(bytes)[i + 1] << 8;
    for (int shift = 18; shift >= 6; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

std::string CompactToken(const std::string& header, const std::string& claims,
                         const std::string& signature) {
  return Base64Url(header) + "." + Base64Url(claims) + "." + Base64Url(signature);
}

std::string SignHS256(const std::string& secret, const std::string& header,
                      const std::string& claims) {
  const std::string input = Base64Url(header) + "." + Base64Url(claims);
  unsigned char mac[32];
  size_t length = 0;
  // The MAC covers the encoded text, not the raw JSON. SHA-256 gives 32 bytes, which is the size
  // of `mac`.
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(), Bytes(input),
            input.size(), mac, sizeof mac, &length);
  return input + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), length));
}

std::unique_ptr<SigningKey> SigningKey::Make(const std::string& dir, const std::string& name,
                                             int bits) {
  const std::string file = name + ".key";
  // The key file is named relative to `dir` for the command, but is opened below by its path under
  // `dir`.
  const bool made = bits > 0
                        ? OpenSSL(dir, {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                        "rsa_keygen_bits:" + std::to_string(bits), "-out", file})
                        : OpenSSL(dir, {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                        "ec_paramgen_curve:P-256", "-out", file});
  if (!made) return nullptr;
  FILE* in = std::fopen((dir + "/" + file).c_str(), "r");
  if (!in) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (!key) return nullptr;
  // The object takes over the key here, and its destructor frees it.
  return std::unique_ptr<SigningKey>(new SigningKey(key));
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::Sign(const std::string& header, const std::string& claims) const {
  const std::string input = Base64Url(header) + "." + Base64Url(claims);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  // The first EVP_DigestSign call, with no output buffer, only asks for the largest signature
  // size; the second signs. A DER signature of an EC key may be shorter than that, so the string
  // is cut to the real length afterwards.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, Bytes(input), input.size()) == 1) {
    signature.resize(length);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, Bytes(input),
                   input.size());
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  if (!IsRSA(key_)) {
    // DER to the raw r||s of JWS.
    const unsigned char* der = Bytes(signature);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
    // JWS wants r and s at 32 bytes each, 64 in all, so leading zeros that DER drops must be put
    // back. Both numbers belong to `sig` and are copied before it is freed.
    signature = BignumBytes(ECDSA_SIG_get0_r(sig), 32) + BignumBytes(ECDSA_SIG_get0_s(sig), 32);
    ECDSA_SIG_free(sig);
  }
  return input + "." + Base64Url(signature);
}

std::string SigningKey::Jwk(const std::string& kid) const {
  std::string jwk;
  if (IsRSA(key_)) {
    // RSA numbers go in without padding: an exponent of 65537 is the bytes 01 00 01 and is written
    // as "AQAB".
    jwk = R"({"kty":"RSA","n":")" + Base64Url(BignumParam(key_, OSSL_PKEY_PARAM_RSA_N)) +
          R"(","e":")" + Base64Url(BignumParam(key_, OSSL_PKEY_PARAM_RSA_E)) + "\"";
  } else {
    jwk = R"({"kty":"EC","crv":"P-256","x":")" +
          Base64Url(BignumParam(key_, OSSL_PKEY_PARAM_EC_PUB_X, 32)) + R"(","y":")" +
          Base64Url(BignumParam(key_, OSSL_PKEY_PARAM_EC_PUB_Y, 32)) + "\"";
  }
  // The object is still open at this point, so "kid" can follow either kind of key. It is inserted
  // unescaped and must not need JSON escaping.
  if (!kid.empty()) jwk += R"(,"kid":")" + kid + "\"";
  return jwk + "}";
}

std::string SigningKey::PublicPem() const {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, key_);
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  // `data` points into the BIO's own memory, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(out);
  return pem;
}

std::string Jwks(const std::vector<std::string>& keys) {
  std::string out = R"({"keys":[)";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
  return out + "]}";
}

}  // namespace testsupport
