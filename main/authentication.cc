#include "main/authentication.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kolvanta {

server::OnAuthenticateHook AuthenticateHook(auth::AuthenticatorPtr authenticator) {
  std::vector<std::string> names = authenticator->FieldNames();
  return [authenticator = std::move(authenticator),
          names = std::move(names)](http::Request& request) -> std::optional<server::AuthRefusal> {
    // A peer's own x-user-id would otherwise reach the backend as if the token had said it.
    for (const std::string& name : names) request.erase(name);
    auth::Admission admission = authenticator->Admit(request);
    if (const auth::Refusal* refusal = std::get_if<auth::Refusal>(&admission)) {
      // RFC 6750 §3.1: a request without credentials gets the bare challenge.
      return server::AuthRefusal{
          std::string(auth::RefusalText(*refusal)),
          *refusal == auth::Refusal::kNoToken ? "Bearer" : R"(Bearer error="invalid_token")"};
    }
    for (auto& [name, value] : std::get<auth::Admitted>(admission).Fields) {
      request.insert(name, value);
    }
    return std::nullopt;
  };
}

}  // namespace kolvanta
