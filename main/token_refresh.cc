#include "main/token_refresh.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json.h"
#include "main/authentication.h"

namespace kolvanta {
namespace {

constexpr std::string_view kAnotherSubject = "another subject";

// Who the connection was let in as, and the client whose expiry a refresh moves.
struct refreshState final : protocol::ClientState {
  std::string subject;
  std::weak_ptr<server::Client> client;
};

// The token of a refresh body, or why there is none to check.
std::variant<std::string, auth::Refusal> TokenOfBody(std::string_view body) {
  auto [doc, err] = json::Document::Parse(body);
  if (err) return auth::Refusal::kMalformed;
  std::optional<json::Value> token;
  doc.Root().ForEachMember([&](std::string_view key, const json::Value& value) {
    if (key == "token") token = value;
  });
  if (!token || token->IsNull()) return auth::Refusal::kNoToken;
  if (token->kind() != json::Kind::String) return auth::Refusal::kMalformed;
  auto [text, textErr] = token->String();
  if (textErr) return auth::Refusal::kMalformed;
  return std::move(text);
}

void Refuse(std::string_view reason, const protocol::HandleCallback& done) {
  done({}, protocol::Error{kRefreshRefused, std::string(reason), std::nullopt});
}

class refreshHandler final : public protocol::Handler {
 public:
  refreshHandler(auth::AuthenticatorPtr authenticator, server::Server& server)
      : authenticator_(std::move(authenticator)), server_(server) {}

  void Handle(std::string body, protocol::HandleCallback done) override {
    HandleCall(std::move(body), protocol::Call{}, std::move(done));
  }

  // Once per client that refreshes, on its executor; the registry's lock is taken here only.
  protocol::ClientStatePtr Attach(const protocol::Caller& caller) override {
    auto state = std::make_shared<refreshState>();
    // The handshake's hook put it there, in place of any the peer sent.
    bool first = true;
    caller.VisitHeader(auth::kUserIDField, [&](std::string_view value) {
      if (first) state->subject = std::string(value);
      first = false;
    });
    state->client = server_.GetClient(caller.ID());
    return state;
  }

  void HandleCall(std::string body, const protocol::Call& call,
                  protocol::HandleCallback done) override {
    auto token = TokenOfBody(body);
    if (const auth::Refusal* refusal = std::get_if<auth::Refusal>(&token)) {
      return Refuse(auth::RefusalText(*refusal), done);
    }
    auth::Admission admission = authenticator_->Check(std::get<std::string>(token));
    if (const auth::Refusal* refusal = std::get_if<auth::Refusal>(&admission)) {
      return Refuse(auth::RefusalText(*refusal), done);
    }
    const auth::Admitted& admitted = std::get<auth::Admitted>(admission);
    const auto* state = static_cast<const refreshState*>(call.State);
    // A caller without a subject of its own has none that a token could match.
    if (state == nullptr || admitted.Fields.front().second != state->subject) {
      return Refuse(kAnotherSubject, done);
    }
    // On the client's executor the move is made at once, so that the expiry cannot pass between
    // the answer and the move.
    if (server::ClientPtr client = state->client.lock()) {
      client->ExpireTokenAt(ExpiryTime(admitted.ExpiresAt));
    }
    done(R"({"result":"ok"})", std::nullopt);
  }

 private:
  const auth::AuthenticatorPtr authenticator_;
  server::Server& server_;
};

}  // namespace

protocol::HandlerPtr NewTokenRefreshHandler(auth::AuthenticatorPtr authenticator,
                                            server::Server& server) {
  return std::make_shared<refreshHandler>(std::move(authenticator), server);
}

}  // namespace kolvanta
