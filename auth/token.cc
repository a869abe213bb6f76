/*
 * Splits a compact token into header, payload and signature and reads the first two as JSON.
 * ParseToken decodes the three parts, then ReadHeader and ReadClaims fill the Token through
 * ReadObject, which gives them one member at a time. No signature is checked here, so the claims
 * are only what the token says. One bad part or refused member makes the whole result none, not a
 * half-filled Token.
 */
#include "auth/token.h"

#include <charconv>
#include <cmath>
#include <set>

#include "auth/base64url.h"
#include "json/json.h"

namespace auth {
namespace {

// The members of the object `text` holds, none when it is not one or repeats a key; calls
// `read(key, value)` for each, which says whether the value is acceptable.
template <class Read>
bool ReadObject(const std::string& text, Read&& read) {
  auto [doc, err] = json::Document::Parse(text);
  if (err || doc.Root().kind() != json::Kind::Object) return false;
  std::set<std::string> seen;
  bool ok = true;
  doc.Root().ForEachMember([&](std::string_view key, const json::Value& value) {
    // The walk goes on after a failure, so later members are passed over here.
    if (!ok) return;
    // The key is recorded before the value is read: in {"sub":"a","sub":"b"} the second emplace
    // fails and `read` is not called for it.
    ok = seen.emplace(key).second && read(std::string(key), value);
  });
  return ok;
}

std::optional<std::string> StringOf(const json::Value& value) {
  if (value.kind() != json::Kind::String) return std::nullopt;
  auto [text, err] = value.String();
  if (err) return std::nullopt;
  return text;
}

std::optional<double> NumberOf(const json::Value& value) {
  if (value.kind() != json::Kind::Number) return std::nullopt;
  const std::string_view raw = value.Raw();
  double number = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), number);
  // The whole text must be consumed and fit a double: 1e999 is out of range and gives none.
  if (ec != std::errc() || end != raw.data() + raw.size() || !std::isfinite(number)) {
    return std::nullopt;
  }
  return number;
}

bool ReadHeader(const std::string& text, Token& token) {
  bool hasAlgorithm = false;
  bool ok = ReadObject(text, [&](const std::string& key, const json::Value& value) {
    if (key == "crit") return false;  // no extension is understood, so none may be required
    if (key == "alg") {
      auto alg = StringOf(value);
      if (!alg) return false;
      token.Algorithm = std::move(*alg);
      hasAlgorithm = true;
    } else if (key == "kid") {
      token.KeyID = StringOf(value);
      if (!token.KeyID) return false;
    }
    return true;
  });
  return ok && hasAlgorithm;
}

bool ReadAudience(const json::Value& value, std::vector<std::string>& audience) {
  // A lone string counts as a list of one. An empty array is accepted and leaves the audience as
  // if "aud" were absent.
  if (auto one = StringOf(value)) {
    audience.push_back(std::move(*one));
    return true;
  }
  if (value.kind() != json::Kind::Array) return false;
  for (const json::Value& element : value.Elements()) {
    auto entry = StringOf(element);
    if (!entry) return false;
    audience.push_back(std::move(*entry));
  }
  return true;
}

bool ReadClaims(const std::string& text, Claims& claims) {
  return ReadObject(text, [&](const std::string& key, const json::Value& value) {
    ClaimValue member;
    if (auto s = StringOf(value)) {
      member.IsString = true;
      member.Text = std::move(*s);
    } else if (json::AppendCompact(member.Text, value.Raw())) {
      return false;
    }
    // A claim known here but of the wrong kind fails the token, while an absent one just leaves
    // its field unset. The text is copied, since `member` moves into Members below.
    if (key == "sub" || key == "iss") {
      if (!member.IsString) return false;
      (key == "sub" ? claims.Subject : claims.Issuer) = member.Text;
    } else if (key == "exp" || key == "nbf") {
      auto number = NumberOf(value);
      if (!number) return false;
      (key == "exp" ? claims.Expiry : claims.NotBefore) = number;
    } else if (key == "aud") {
      if (!ReadAudience(value, claims.Audience)) return false;
    }
    claims.Members.emplace_back(key, std::move(member));
    return true;
  });
}

}  // namespace

std::optional<Token> ParseToken(std::string_view compact) {
  const size_t first = compact.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = compact.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // A third dot is refused, so there are exactly three parts. In "aa.bb.cc" the dots are at 2 and
  // 5, and the payload is the 2 characters from 3.
  if (compact.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto header = DecodeBase64Url(compact.substr(0, first));
  auto payload = DecodeBase64Url(compact.substr(first + 1, second - first - 1));
  auto signature = DecodeBase64Url(compact.substr(second + 1));
  if (!header || !payload || !signature) return std::nullopt;
  Token token;
  if (!ReadHeader(*header, token) || !ReadClaims(*payload, token.Payload)) return std::nullopt;
  // The signature covers the encoded text with its first dot, not the decoded JSON, so this is cut
  // from `compact` itself.
  token.SigningInput = std::string(compact.substr(0, second));
  token.Signature = std::move(*signature);
  return token;
}

}  // namespace auth
