// The token checks with real keys made by openssl and tokens signed at test time: every refusal
// reason, algorithm confusion, kid choice, and the key files' own faults.
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "auth/authenticator.h"
#include "auth/base64url.h"
#include "auth/keys.h"
#include "auth/verifier.h"
#include "tests/commons/config/test_env.h"
#include "tests/support/tokens.h"

namespace {

using auth::Refusal;
using testsupport::CompactToken;
using testsupport::SignHS256;
using testsupport::SigningKey;

// The time handed to auth::Verify in place of the clock, so the rows can place exp and nbf to the
// second.
constexpr double kNow = 1'700'000'000;
// Keys puts this secret into a key set and SignHS256 signs with it, so both sides have to use this
// one constant.
const std::string kSecret = "s3cret-of-the-tests";

// `extra` goes in before the closing brace and so has to begin with a comma. The default exp lies
// 600 s after kNow. Repeating a member, as with ,"sub":"admin", gives claims that hold it twice.
std::string Claims(const std::string& extra = "") {
  return R"({"sub":"user-1","exp":1700000600)" + extra + "}";
}

// An empty kid leaves the member out altogether. Header("RS256", "r1") gives
// {"alg":"RS256","kid":"r1"}, and Header("HS256") gives {"alg":"HS256"}. Nothing is escaped, so
// the arguments must be plain text.
std::string Header(const std::string& alg, const std::string& kid = "") {
  return R"({"alg":")" + alg + "\"" + (kid.empty() ? "" : R"(,"kid":")" + kid + "\"") + "}";
}

// Three keys of each public kind's worth: two RSA keys and one EC key, each with a kid, and
// one more of each kind without one.
class Verify : public ::testing::Test {
 protected:
  // The keys are made once for a whole suite, not for each test. KeyFiles inherits this function,
  // so it runs again for that suite and assigns all five pointers anew.
  static void SetUpTestSuite() {
    dir_ = new testenv::TempDir;
    // release() hands the key over to the raw static pointer, and TearDownTestSuite frees it. A
    // failed Make leaves null, which SetUp catches.
    rsa_ = SigningKey::Make(dir_->path(), "rsa", 2048).release();
    rsa2_ = SigningKey::Make(dir_->path(), "rsa2", 2048).release();
    ec_ = SigningKey::Make(dir_->path(), "ec", 0).release();
    ec2_ = SigningKey::Make(dir_->path(), "ec2", 0).release();
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when a key could not be made. The
    // directory goes last because the keys were made in it.
    delete rsa_;
    delete rsa2_;
    delete ec_;
    delete ec2_;
    delete dir_;
  }

  // Runs before each test and stops it when a key is missing, since the tests dereference these
  // pointers without looking.
  void SetUp() override { ASSERT_TRUE(rsa_ && rsa2_ && ec_ && ec2_) << "openssl made no keys"; }

  // The JWKS `jwks` and, when `withSecret`, the HS256 secret.
  static auth::KeySet Keys(const std::vector<std::string>& jwks, bool withSecret) {
    // With no JWKs the parser is not called at all, so an empty list and no secret give an empty
    // set.
    auth::KeySet keys;
    if (!jwks.empty()) {
      auto [set, err] = auth::ParseJwks(testsupport::Jwks(jwks));
      EXPECT_FALSE(err) << err.Text();
      keys = std::move(set);
    }
    if (withSecret) {
      // Kid is left unset here, which is what the row "HS256 with a kid" depends on. The secret is
      // added after the public keys.
      auth::Key secret;
      secret.Alg = auth::Algorithm::kHS256;
      secret.Secret = kSecret;
      keys.Keys.push_back(secret);
    }
    return keys;
  }

  // Turns either outcome into text, so one string comparison covers acceptance and the exact
  // reason of a refusal, and a failure prints readably.
  static std::string Describe(const auth::Verdict& verdict) {
    if (auto* refusal = std::get_if<Refusal>(&verdict)) return std::string(RefusalText(*refusal));
    return "accepted";
  }

  static testenv::TempDir* dir_;
  static SigningKey* rsa_;
  static SigningKey* rsa2_;
  static SigningKey* ec_;
  static SigningKey* ec2_;
};

testenv::TempDir* Verify::dir_ = nullptr;
SigningKey* Verify::rsa_ = nullptr;
SigningKey* Verify::rsa2_ = nullptr;
SigningKey* Verify::ec_ = nullptr;
SigningKey* Verify::ec2_ = nullptr;

TEST_F(Verify, EachTokenGetsItsVerdict) {
  const std::vector<std::string> kidded = {rsa_->Jwk("r1"), rsa2_->Jwk("r2"), ec_->Jwk("e1")};
  // The four sets differ in what they allow. `both` has all three algorithms, `publicOnly` lacks
  // HS256, `secretOnly` has nothing but HS256, and `onlyOneOfEach` leaves no doubt about which key
  // a token without a kid means.
  const auth::KeySet both = Keys(kidded, true);
  const auth::KeySet publicOnly = Keys(kidded, false);
  const auth::KeySet secretOnly = Keys({}, true);
  const auth::KeySet onlyOneOfEach = Keys({rsa_->Jwk(""), ec_->Jwk("")}, false);
  // A token must name this issuer and this audience. The rows that pass {} instead use the default
  // policy, which asks for neither.
  auth::Policy strict;
  strict.Issuer = "https://issuer.test";
  strict.Audience = "gateway";
  auth::Policy lenient;
  // With 30 s of leeway, exp 1699999980 counts until 1700000010 and is still good at kNow, while
  // 1699999970 counts until exactly 1700000000 and is expired. In the other direction, nbf
  // 1700000030 is good from kNow on.
  lenient.Leeway = std::chrono::seconds(30);

  const std::string rs256 = Header("RS256", "r1");
  const std::string signedRSA = rsa_->Sign(rs256, Claims());
  // Every byte of the signature turned over once; the last byte of base64url carries padding
  // bits, so the first of the signature part is flipped instead.
  std::string tampered = signedRSA;
  // The first character becomes A, or B when it was A already, so the signature differs whatever
  // it was.
  tampered[tampered.rfind('.') + 1] = tampered[tampered.rfind('.') + 1] == 'A' ? 'B' : 'A';
  // Keeps the header and the signature of the good token and swaps the claims between them. The
  // signature covers both parts, so it no longer fits.
  const std::string otherClaims = signedRSA.substr(0, signedRSA.find('.') + 1) +
                                  testsupport::Base64Url(Claims(R"(,"admin":true)")) +
                                  signedRSA.substr(signedRSA.rfind('.'));

  // The rows point to the key sets above, which have to outlive the table.
  struct Case {
    const char* name;
    std::string token;
    const auth::KeySet* keys;
    auth::Policy policy;
    std::string verdict;
  };
  // The algorithm is judged against the set before the kid is. HS256 with kid r1 over publicOnly
  // is "algorithm not allowed", since no key there is for HS256. ES256 with kid r1 gets further,
  // because the set has an ES256 key, and then ends as "unknown key", because r1 is an RSA key.
  // Exp is exclusive and nbf inclusive: at kNow, exp 1700000000 is expired and nbf 1700000000 is
  // valid.
  const std::vector<Case> cases = {
      {"RS256 by kid", signedRSA, &both, {}, "accepted"},
      {"RS256, second key by kid",
       rsa2_->Sign(Header("RS256", "r2"), Claims()),
       &both,
       {},
       "accepted"},
      {"ES256 by kid", ec_->Sign(Header("ES256", "e1"), Claims()), &both, {}, "accepted"},
      {"HS256", SignHS256(kSecret, Header("HS256"), Claims()), &both, {}, "accepted"},
      {"HS256 with a kid: the secret has none to differ",
       SignHS256(kSecret, Header("HS256", "x"), Claims()),
       &secretOnly,
       {},
       "accepted"},
      {"no kid, the only RSA key",
       rsa_->Sign(Header("RS256"), Claims()),
       &onlyOneOfEach,
       {},
       "accepted"},
      {"no kid, the only EC key",
       ec_->Sign(Header("ES256"), Claims()),
       &onlyOneOfEach,
       {},
       "accepted"},
      {"no kid among two RSA keys",
       rsa_->Sign(Header("RS256"), Claims()),
       &both,
       {},
       "unknown key"},
      {"a kid no key has", rsa_->Sign(Header("RS256", "r9"), Claims()), &both, {}, "unknown key"},
      {"a kid against keys without kids",
       rsa_->Sign(Header("RS256", "r1"), Claims()),
       &onlyOneOfEach,
       {},
       "unknown key"},
      {"signed by another key of the kid",
       rsa2_->Sign(Header("RS256", "r1"), Claims()),
       &both,
       {},
       "bad signature"},
      {"ES256 by a key not in the set",
       ec2_->Sign(Header("ES256", "e1"), Claims()),
       &both,
       {},
       "bad signature"},
      {"a signature altered", tampered, &both, {}, "bad signature"},
      {"claims altered under a good signature", otherClaims, &both, {}, "bad signature"},
      {"HS256 under another secret",
       SignHS256("guess", Header("HS256"), Claims()),
       &both,
       {},
       "bad signature"},
      // The classic confusion: HS256 keyed with the public key an attacker can read.
      {"HS256 keyed with the RSA public key",
       SignHS256(rsa_->PublicPem(), Header("HS256", "r1"), Claims()),
       &publicOnly,
       {},
       "algorithm not allowed"},
      {"RS256 with only a secret", signedRSA, &secretOnly, {}, "algorithm not allowed"},
      {"ES256 naming an RSA key's kid",
       rsa_->Sign(Header("ES256", "r1"), Claims()),
       &publicOnly,
       {},
       "unknown key"},
      {"none, unsigned",
       CompactToken(Header("none"), Claims(), ""),
       &both,
       {},
       "algorithm not allowed"},
      {"None, unsigned",
       CompactToken(Header("None"), Claims(), ""),
       &both,
       {},
       "algorithm not allowed"},
      {"RS512", rsa_->Sign(Header("RS512", "r1"), Claims()), &both, {}, "algorithm not allowed"},
      {"expired", rsa_->Sign(rs256, R"({"sub":"u","exp":1699999999})"), &both, {}, "token expired"},
      {"expiring this very second",
       rsa_->Sign(rs256, R"({"sub":"u","exp":1700000000})"),
       &both,
       {},
       "token expired"},
      {"expired, within the leeway", rsa_->Sign(rs256, R"({"sub":"u","exp":1699999980})"), &both,
       lenient, "accepted"},
      {"expired, past the leeway", rsa_->Sign(rs256, R"({"sub":"u","exp":1699999970})"), &both,
       lenient, "token expired"},
      {"a fractional exp",
       rsa_->Sign(rs256, R"({"sub":"u","exp":1700000000.5})"),
       &both,
       {},
       "accepted"},
      {"not yet valid",
       rsa_->Sign(rs256, Claims(R"(,"nbf":1700000001)")),
       &both,
       {},
       "token not yet valid"},
      {"nbf now", rsa_->Sign(rs256, Claims(R"(,"nbf":1700000000)")), &both, {}, "accepted"},
      {"nbf within the leeway", rsa_->Sign(rs256, Claims(R"(,"nbf":1700000030)")), &both, lenient,
       "accepted"},
      {"issuer and audience",
       rsa_->Sign(rs256, Claims(R"(,"iss":"https://issuer.test","aud":"gateway")")), &both, strict,
       "accepted"},
      {"audience in an array",
       rsa_->Sign(rs256, Claims(R"(,"iss":"https://issuer.test","aud":["x","gateway"])")), &both,
       strict, "accepted"},
      {"another issuer",
       rsa_->Sign(rs256, Claims(R"(,"iss":"https://other.test","aud":"gateway")")), &both, strict,
       "wrong issuer"},
      {"no issuer", rsa_->Sign(rs256, Claims(R"(,"aud":"gateway")")), &both, strict,
       "wrong issuer"},
      {"another audience",
       rsa_->Sign(rs256, Claims(R"(,"iss":"https://issuer.test","aud":["x","y"])")), &both, strict,
       "wrong audience"},
      {"no audience", rsa_->Sign(rs256, Claims(R"(,"iss":"https://issuer.test")")), &both, strict,
       "wrong audience"},
      {"issuer and audience not asked for",
       rsa_->Sign(rs256, Claims(R"(,"iss":"a","aud":"b")")),
       &both,
       {},
       "accepted"},
      {"no exp", rsa_->Sign(rs256, R"({"sub":"u"})"), &both, {}, "malformed token"},
      {"no sub", rsa_->Sign(rs256, R"({"exp":1700000600})"), &both, {}, "malformed token"},
      {"exp a string",
       rsa_->Sign(rs256, R"({"sub":"u","exp":"1700000600"})"),
       &both,
       {},
       "malformed token"},
      {"sub a number",
       rsa_->Sign(rs256, R"({"sub":7,"exp":1700000600})"),
       &both,
       {},
       "malformed token"},
      {"aud a number", rsa_->Sign(rs256, Claims(R"(,"aud":1)")), &both, {}, "malformed token"},
      {"a claim twice",
       rsa_->Sign(rs256, Claims(R"(,"sub":"admin")")),
       &both,
       {},
       "malformed token"},
      {"claims not an object", rsa_->Sign(rs256, "[1]"), &both, {}, "malformed token"},
      {"claims not JSON", rsa_->Sign(rs256, "{sub}"), &both, {}, "malformed token"},
      {"a crit header",
       rsa_->Sign(R"({"alg":"RS256","kid":"r1","crit":["exp"]})", Claims()),
       &both,
       {},
       "malformed token"},
      {"no alg", rsa_->Sign(R"({"kid":"r1"})", Claims()), &both, {}, "malformed token"},
      {"two parts", signedRSA.substr(0, signedRSA.rfind('.')), &both, {}, "malformed token"},
      {"four parts", signedRSA + ".x", &both, {}, "malformed token"},
      {"padding", signedRSA + "=", &both, {}, "malformed token"},
      {"standard base64",
       signedRSA.substr(0, 10) + "+/" + signedRSA.substr(12),
       &both,
       {},
       "malformed token"},
      {"empty", "", &both, {}, "malformed token"},
  };
  // The name goes into the failure message, since all rows share this one assertion.
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(auth::Verify(c.token, *c.keys, c.policy, kNow)), c.verdict) << c.name;
  }
}

TEST_F(Verify, AnAcceptedTokenKeepsItsClaimsAndExpiryWithLeeway) {
  auth::Policy policy;
  // The leeway is added to the expiry that is handed on: 1700000600 + 5 = 1700000605, as checked
  // below.
  policy.Leeway = std::chrono::seconds(5);
  const std::string token = ec_->Sign(
      Header("ES256", "e1"),
      R"({"sub":"user-1","exp":1700000600,"roles":["a", "b"],"name":"Zoë \u0041","n":1.5})");
  auth::Verdict verdict = auth::Verify(token, Keys({ec_->Jwk("e1")}, false), policy, kNow);
  // This must stop the test, because std::get on a refusal would throw.
  ASSERT_TRUE(std::holds_alternative<auth::Accepted>(verdict)) << Describe(verdict);
  const auth::Accepted& accepted = std::get<auth::Accepted>(verdict);
  EXPECT_EQ(accepted.ExpiresAt, 1700000605);
  EXPECT_EQ(accepted.Payload.Subject, "user-1");
  std::vector<std::string> members;
  for (const auto& [key, value] : accepted.Payload.Members) {
    // Writes = after the key of a string and : after that of another value, so a number and a
    // string with the same digits cannot be confused.
    members.push_back(key + (value.IsString ? "=" : ":") + value.Text);
  }
  // The members come in the token's order, with sub and exp among them. Strings are unescaped, the
  // array is kept as compact JSON, and 1.5 keeps its spelling.
  EXPECT_EQ(members, (std::vector<std::string>{"sub=user-1", "exp:1700000600",
                                               "roles:[\"a\",\"b\"]", "name=Zoë A", "n:1.5"}));
}

TEST_F(Verify, AnES256SignatureMustBeRawNotDER) {
  const std::string good = ec_->Sign(Header("ES256", "e1"), Claims());
  const auth::KeySet keys = Keys({ec_->Jwk("e1")}, false);
  // An ES256 signature in a token is r and s side by side, 32 bytes each, which is the 64 checked
  // next. The halves are cut apart at byte 32 to build the DER form.
  auto signature = auth::DecodeBase64Url(good.substr(good.rfind('.') + 1));
  ASSERT_TRUE(signature && signature->size() == 64);
  // The same r and s as DER, which some libraries emit by mistake.
  std::string der = "\x30\x46\x02\x21" + std::string(1, '\0') + signature->substr(0, 32) +
                    "\x02\x21" + std::string(1, '\0') + signature->substr(32);
  // Each integer gets a leading zero byte, so it is 33 bytes (0x21) behind a tag and a length. Two
  // of them make 2 × 35 = 70 bytes (0x46) inside the sequence. The zero bytes are added as strings
  // of length 1, because a zero in a literal would end it.
  const std::string asDER = good.substr(0, good.rfind('.') + 1) + auth::EncodeBase64Url(der);
  EXPECT_EQ(Describe(auth::Verify(asDER, keys, {}, kNow)), "bad signature");
  // The untouched token passes with the same keys, so the encoding alone caused the refusal above.
  EXPECT_EQ(Describe(auth::Verify(good, keys, {}, kNow)), "accepted");
}

TEST(Base64Url, RoundTripsAndRefusesWhatNoEncoderWrites) {
  // Lengths 0 to 4 cover each remainder of a division by three, and so each length the last group
  // can have. The last string needs its length given because it holds a zero byte.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\xff\xfe\x00\x01", 4)}) {
    EXPECT_EQ(auth::DecodeBase64Url(auth::EncodeBase64Url(bytes)), bytes);
    // Comparing with the test support's own encoder catches a mistake that encoding and decoding
    // share, which the round trip alone would hide.
    EXPECT_EQ(auth::EncodeBase64Url(bytes), testsupport::Base64Url(bytes));
  }
  // Uses both characters that differ from standard base64. The values 63, 62 and 60 make the bits
  // 111111 111110 111100, which are the bytes FF and EF with two zero bits left over.
  EXPECT_EQ(auth::DecodeBase64Url("_-8"), std::string("\xff\xef"));
  // In turn: padding, a lone character with too few bits for a byte, leftover bits that are not
  // zero (Zg is the valid spelling of "f", Zh is not), two characters outside the alphabet, and
  // the plus of standard base64.
  for (const char* bad : {"Zg==", "Z", "Zh", "Zm9v!", "Zm 9v", "Zm+v"}) {
    EXPECT_FALSE(auth::DecodeBase64Url(bad)) << bad;
  }
}

// Adds a directory for each test to the keys shared by the suite, so files written by one test are
// not seen by another.
class KeyFiles : public Verify {
 protected:
  // Replaces a file of the same name, which the reload test relies on. Binary mode keeps line ends
  // as given, and the file is closed by the end of the statement, before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = files_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testenv::TempDir files_;
};

TEST_F(KeyFiles, AJwksFileIsReadOrItsFaultNamed) {
  struct Case {
    const char* name;
    std::string jwks;
    std::string fault;  // empty: loaded
    size_t keys = 0;
  };
  const std::string rsaJwk = rsa_->Jwk("r1");
  // Half the size the loader accepts at least. The trailing underscore is there because short is a
  // keyword.
  auto short_ = SigningKey::Make(files_.path(), "short", 1024);
  ASSERT_TRUE(short_);
  // The keys that are skipped would not pass if they were examined: the same modulus AQAB, without
  // the "use" or "alg" that rules it out, is refused as not valid further down. So skipping must
  // come before checking. The coordinates of the point off the curve have 43 characters, which is
  // 32 bytes and the right length for P-256, so it is the point itself that is refused.
  const std::vector<Case> cases = {
      {"RSA and EC", testsupport::Jwks({rsaJwk, ec_->Jwk("")}), "", 2},
      {"other kinds and uses skipped",
       testsupport::Jwks({rsaJwk, R"({"kty":"oct","k":"c2VjcmV0"})",
                          R"({"kty":"OKP","crv":"Ed25519","x":"AA"})",
                          R"({"kty":"RSA","use":"enc","n":"AQAB","e":"AQAB"})",
                          R"({"kty":"RSA","alg":"RS512","n":"AQAB","e":"AQAB"})"}),
       "", 1},
      {"not JSON", "{", "not JSON"},
      {"no keys", R"({"key":[]})", R"(no "keys" array)"},
      {"none of ours", testsupport::Jwks({R"({"kty":"oct","k":"c2VjcmV0"})"}),
       "no RS256 or ES256 key"},
      {"a short RSA key", testsupport::Jwks({short_->Jwk("")}),
       "key 0: RSA key of fewer than 2048 bits"},
      {"an RSA key OpenSSL refuses", testsupport::Jwks({R"({"kty":"RSA","n":"AQAB","e":"AQAB"})"}),
       "key 0: RSA key is not valid"},
      {"an RSA key without e", testsupport::Jwks({R"({"kty":"RSA","n":"AQAB"})"}),
       "key 0: RSA key without n or e"},
      {"another curve", testsupport::Jwks({R"({"kty":"EC","crv":"P-384","x":"AA","y":"AA"})"}),
       "key 0: EC key on curve \"P-384\", not P-256"},
      {"a point off the curve",
       testsupport::Jwks({R"({"kty":"EC","crv":"P-256","x":")" + std::string(43, 'A') +
                          R"(","y":")" + std::string(42, 'A') + R"(E"})"}),
       "key 0: EC key is not a point of P-256"},
      {"a kid that is a number",
       testsupport::Jwks({rsaJwk.substr(0, rsaJwk.size() - 1) + R"(,"x5t":1,"kid":2})"}),
       "key 0: not an object of strings"},
  };
  for (const Case& c : cases) {
    auto [set, err] = auth::LoadJwksFile(Write("jwks.json", c.jwks));
    if (c.fault.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      // The count shows that foreign keys were left out, not just tolerated: one of five remains
      // in the second row.
      EXPECT_EQ(set.Keys.size(), c.keys) << c.name;
    } else {
      // The fault is looked for anywhere in the text, since the rows leave out what the loader
      // puts around it.
      EXPECT_NE(err.Text().find(c.fault), std::string::npos) << c.name << ": " << err.Text();
    }
  }
  auto [none, missing] = auth::LoadJwksFile(files_.path() + "/absent.json");
  // Compares the beginning alone, because the reason after the colon comes from the system. rfind
  // with position 0 can match nowhere else.
  EXPECT_EQ(missing.Text().rfind("cannot read " + files_.path() + "/absent.json: ", 0), 0u);
  auto [folder, notAFile] = auth::LoadJwksFile(files_.path());
  // A directory may open without an error on some systems, so it has a refusal of its own with a
  // fixed text.
  EXPECT_EQ(notAFile.Text(), "cannot read " + files_.path() + ": not a regular file");
}

// One newline is what an editor or echo adds, so one is dropped. A second newline, a carriage
// return and spaces stay part of the secret.
TEST_F(KeyFiles, AnHmacSecretLosesOneTrailingNewline) {
  struct Case {
    std::string bytes;
    std::string secret;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{{"abc\n", "abc"},
                                         {"abc\n\n", "abc\n"},
                                         {"abc", "abc"},
                                         {" a b\r\n", " a b\r"},
                                         {"\n", ""},
                                         {"", ""}}) {
    auto [key, err] = auth::LoadHmacSecretFile(Write("secret", c.bytes));
    if (c.secret.empty()) {
      // The file that holds a lone newline is refused like the empty one, so the check for an
      // empty secret has to come after the newline is dropped.
      EXPECT_TRUE(err) << "refused: " << c.bytes.size() << " bytes";
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(key.Secret, c.secret);
    }
  }
}

TEST_F(KeyFiles, ReloadTakesNewKeysAndKeepsTheOldOnAFault) {
  auth::Settings settings;
  // The later writes use the same name and so change the very file that the settings point to.
  settings.JwksFile = Write("jwks.json", testsupport::Jwks({rsa_->Jwk("r1")}));
  auto [authenticator, err] = auth::Authenticator::New(settings);
  ASSERT_FALSE(err) << err.Text();
  // Goes through a whole request with its Authorization header, the way a client presents a token,
  // and reports only whether it was admitted.
  const auto admits = [&](const std::string& token) {
    http::Request request;
    request.set(boost::beast::http::field::authorization, "Bearer " + token);
    return std::holds_alternative<auth::Admitted>(authenticator->Admit(request));
  };
  // Admit is given no time, so the fixed kNow is of no use here: the expiry is set ten minutes
  // from the present, cut to whole seconds.
  const std::string exp = std::to_string(static_cast<int64_t>(auth::Now()) + 600);
  const std::string byFirst = rsa_->Sign(Header("RS256", "r1"), R"({"sub":"u","exp":)" + exp + "}");
  const std::string bySecond =
      rsa2_->Sign(Header("RS256", "r2"), R"({"sub":"u","exp":)" + exp + "}");
  EXPECT_TRUE(admits(byFirst));
  EXPECT_FALSE(admits(bySecond));

  Write("jwks.json", testsupport::Jwks({rsa2_->Jwk("r2")}));
  // Reload returns an error, so false means the new keys are in use.
  EXPECT_FALSE(authenticator->Reload());
  // The new set replaces the old one and is not merged with it: a token that was good a moment ago
  // is refused once its key has left the file.
  EXPECT_FALSE(admits(byFirst));
  EXPECT_TRUE(admits(bySecond));

  Write("jwks.json", "{");
  // The message has to start with the name of the setting and the path, so that an operator can
  // tell which file is at fault.
  EXPECT_EQ(authenticator->Reload().Text().rfind("auth.JwksFile: " + settings.JwksFile, 0), 0u);
  // The new file must be parsed in full before the set in use is touched, or a broken file would
  // lock out every client.
  EXPECT_TRUE(admits(bySecond)) << "the keys in use stay";
}

}  // namespace
