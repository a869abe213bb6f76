#include "main/authentication.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kolvanta {

server::OnAuthenticateHook AuthenticateHook(auth::AuthenticatorPtr authenticator) {
  std::vector<std::string> names = authenticator->FieldNames();
  return [authenticator = std::move(authenticator),
          names = std::move(names)](http::Request& request) -> server::AuthVerdict {
    // A peer's own x-user-id would otherwise reach the backend as if the token had said it.
    for (const std::string& name : names) request.erase(name);
    auth::Admission admission = authenticator->Admit(request);
    if (const auth::Refusal* refusal = std::get_if<auth::Refusal>(&admission)) {
      // RFC 6750 §3.1: a request without credentials gets the bare challenge.
      return server::AuthRefusal{
          std::string(auth::RefusalText(*refusal)),
          *refusal == auth::Refusal::kNoToken ? "Bearer" : R"(Bearer error="invalid_token")"};
    }
    auth::Admitted& admitted = std::get<auth::Admitted>(admission);
    for (auto& [name, value] : admitted.Fields) request.insert(name, value);
    return server::AuthAdmission{ExpiryTime(admitted.ExpiresAt)};
  };
}

std::chrono::system_clock::time_point ExpiryTime(double seconds) {
  using Clock = std::chrono::system_clock;
  const std::chrono::duration<double> since(seconds);
  // Compared in the double's own terms, so that a token good for centuries cannot overflow.
  if (since >= Clock::time_point::max().time_since_epoch()) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

}  // namespace kolvanta
