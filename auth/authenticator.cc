/*
 * Turns a request's token into the header fields of its backend calls, or into a refusal. Admit
 * finds the token and hands it to Check, which verifies it against one snapshot of the keys and
 * then builds the fields. New and Reload share LoadKeys, so start-up and reload accept the same
 * files; only the atomic key pointer changes after construction.
 */
#include "auth/authenticator.h"

namespace auth {
namespace {

errors::Result<std::shared_ptr<const KeySet>> LoadKeys(const Settings& settings) {
  auto keys = std::make_shared<KeySet>();
  if (!settings.JwksFile.empty()) {
    auto [set, err] = LoadJwksFile(settings.JwksFile);
    if (err) return {nullptr, errors::New("auth.JwksFile: " + err.Text())};
    *keys = std::move(set);
  }
  // Comes after the JWKS, whose assignment replaces the whole set and would drop a secret added
  // before it.
  if (!settings.HmacSecretFile.empty()) {
    auto [secret, err] = LoadHmacSecretFile(settings.HmacSecretFile);
    if (err) return {nullptr, errors::New("auth.HmacSecretFile: " + err.Text())};
    keys->Keys.push_back(std::move(secret));
  }
  return {std::move(keys), {}};
}

// With a signed char, bytes from 0x80 up are negative and fail the first comparison; with an
// unsigned one they fail the second.
bool Carriable(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string ClaimField(std::string_view name) {
  std::string field = "x-claim-";
  for (char c : name) field.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return field;
}

errors::Result<std::shared_ptr<Authenticator>> Authenticator::New(Settings settings) {
  auto [keys, err] = LoadKeys(settings);
  if (err) return {nullptr, err};
  return {std::make_shared<Authenticator>(std::move(settings), std::move(keys)), {}};
}

Authenticator::Authenticator(Settings settings, std::shared_ptr<const KeySet> keys)
    : settings_(std::move(settings)), keys_(std::move(keys)) {}

Admission Authenticator::Admit(const http::Request& request) const {
  std::optional<std::string> token = TokenOf(request, settings_.Places);
  if (!token) return Refusal::kNoToken;
  return Check(*token);
}

Admission Authenticator::Check(std::string_view token) const {
  // Loaded once, so that a Reload during the check neither frees nor swaps the keys Verify is
  // reading.
  const std::shared_ptr<const KeySet> keys = keys_.load();
  Verdict verdict = Verify(token, *keys, settings_.Checks, Now());
  if (auto* refusal = std::get_if<Refusal>(&verdict)) return *refusal;
  Accepted& accepted = std::get<Accepted>(verdict);
  if (!Carriable(*accepted.Payload.Subject)) return Refusal::kMalformed;
  Admitted admitted;
  admitted.ExpiresAt = accepted.ExpiresAt;
  admitted.Fields.emplace_back(kUserIDField, std::move(*accepted.Payload.Subject));
  // The settings drive the outer loop, which gives their order; a claim the token lacks adds no
  // field. With {"role", "team"} and a token holding only team, the fields are x-user-id and
  // x-claim-team.
  for (const std::string& name : settings_.ForwardClaims) {
    for (auto& [key, value] : accepted.Payload.Members) {
      if (key != name) continue;
      admitted.Fields.emplace_back(ClaimField(name), std::move(value.Text));
      break;
    }
  }
  return admitted;
}

errors::Error Authenticator::Reload() {
  auto [keys, err] = LoadKeys(settings_);
  if (err) return err;
  keys_.store(std::move(keys));
  return {};
}

std::vector<std::string> Authenticator::FieldNames() const {
  std::vector<std::string> names{std::string(kUserIDField)};
  for (const std::string& name : settings_.ForwardClaims) names.push_back(ClaimField(name));
  return names;
}

}  // namespace auth
