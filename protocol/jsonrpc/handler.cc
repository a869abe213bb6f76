#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "backend/addresses.h"
#include "backend/client.h"
#include "config/config.h"
#include "logging/log.h"
#include "metrics/gateway.h"
#include "pool/grpc/pool.h"
#include "protocol/jsonrpc/backend_call.h"
#include "protocol/jsonrpc/call_settings.h"
#include "protocol/jsonrpc/jsonrpc.h"

namespace jsonrpc {
namespace {

void CountFinished(std::chrono::steady_clock::time_point started, int32_t code) {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  metrics::BackendCallDuration().Observe(took.count());
  metrics::BackendCalls(code).Add();
  metrics::BackendCallsInFlight().Sub();
}

// gRPC's status code for a call refused for want of resources.
constexpr int32_t kResourceExhausted = 8;

// The metadata every call of one client carries, worked out once for that client.
struct clientMetadata final : protocol::ClientState {
  backend::Metadata headers;
};

// The backend's target and method: the first two pieces of the method name split at ".".
bool SplitMethod(const std::string& method, ServerInput& input) {
  size_t dot = method.find('.');
  if (dot == std::string::npos) return false;
  size_t next = method.find('.', dot + 1);
  input.set_target(method.substr(0, dot));
  input.set_method(
      method.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1));
  return true;
}

class handler final : public protocol::Handler {
 public:
  handler(pool::PoolPtr<backend::KolvantaApiServerClient> pool, CallSettings settings)
      : pool_(std::move(pool)), settings_(std::move(settings)) {}

  void Handle(std::string body, protocol::HandleCallback done) override {
    HandleCall(std::move(body), protocol::Call{}, std::move(done));
  }

  protocol::ClientStatePtr Attach(const protocol::Caller& caller) override {
    if (settings_.ForwardHeaders.empty() && !settings_.ForwardClientInfo &&
        settings_.IdentityHeaders.empty()) {
      return nullptr;
    }
    auto state = std::make_shared<clientMetadata>();
    const uint64_t identity = identityHeaders(caller, state->headers);
    forwardedHeaders(caller, state->headers, identity);
    if (settings_.ForwardClientInfo) {
      state->headers.emplace_back("x-client-id", caller.ID());
      state->headers.emplace_back("x-peer-address", caller.PeerAddress());
    }
    if (state->headers.empty()) return nullptr;
    return state;
  }

  protocol::Error RateLimited() const override {
    return Failure(backend::Status{kResourceExhausted, "rate limit exceeded", {}});
  }

  void HandleCall(std::string body, const protocol::Call& call,
                  protocol::HandleCallback done) override {
    ServerInput input;
    if (std::optional<protocol::Error> refused = BackendInput(body, settings_, input)) {
      return done({}, std::move(*refused));
    }

    // Counted only under a limit; a call over it goes back out at once.
    std::atomic<uint32_t>* counted = nullptr;
    if (settings_.MaxInFlight > 0) {
      if (inFlight_.fetch_add(1, std::memory_order_relaxed) >= settings_.MaxInFlight) {
        inFlight_.fetch_sub(1, std::memory_order_relaxed);
        return done({}, Failure(backend::Status{
                            kResourceExhausted, "too many backend calls in flight", {}}));
      }
      counted = &inFlight_;
    }

    auto [client, getErr] = pool_->Get();
    if (getErr) {
      if (counted) counted->fetch_sub(1, std::memory_order_relaxed);
      return done({}, protocol::NewError(kInternalError, getErr, std::nullopt));
    }

    backend::CallOptions options;
    options.Timeout = settings_.Timeout;
    options.Headers = ClientMetadata(call.State);
    if (settings_.CancelOnDisconnect) options.Cancel = call.Cancel;

    backend::KolvantaApiServerClient* api = client.get();
    pool::Pool<backend::KolvantaApiServerClient>* lender = pool_.get();
    metrics::BackendCallsInFlight().Add();
    auto started = std::chrono::steady_clock::now();
    // Runs on the call's queue thread: the client goes back to the pool before the answer is
    // handed on, so it is idle again before the reply is written.
    api->Exec(options, std::move(input),
              [lender, started, counted, client = std::move(client), done = std::move(done)](
                  ServerOutput output, backend::Status status) mutable {
                CountFinished(started, status.code);
                lender->Put(std::move(client));
                if (counted) counted->fetch_sub(1, std::memory_order_relaxed);
                if (!status.Ok()) {
                  done({}, Failure(status));
                  return;
                }
                Response response;
                response.Result = std::move(*output.mutable_result());
                done(EncodeResponse(response), std::nullopt);
              });
  }

 private:
  // The client's header lines that go with its calls, in the configured order, and one line for
  // each reason some were left out. A value gRPC cannot carry is left out alone. The values
  // together stay within MaxForwardedBytes, so that no client can make a backend refuse the
  // header list and drop the connection that other clients' calls share: from the first value
  // that would pass it, that value and all after it are left out.
  void forwardedHeaders(const protocol::Caller& caller, backend::Metadata& headers,
                        uint64_t forwarded) const {
    std::string notCarried;
    std::string overBound;
    bool full = forwarded >= settings_.MaxForwardedBytes;
    for (const std::string& name : settings_.ForwardHeaders) {
      bool dropped = false;
      bool cut = false;
      caller.VisitHeader(name, [&](std::string_view value) {
        if (!MetadataValueAllowed(value)) {
          dropped = true;
          return;
        }
        const uint64_t size = ForwardedSize(name, value);
        full = full || size > settings_.MaxForwardedBytes - forwarded;
        if (full) {
          cut = true;
          return;
        }
        forwarded += size;
        headers.emplace_back(name, std::string(value));
      });
      if (dropped) notCarried += notCarried.empty() ? name : ", " + name;
      if (cut) overBound += overBound.empty() ? name : ", " + name;
    }
    if (!notCarried.empty()) {
      logging::PrintLine("ForwardHeaders: left out " + notCarried + " of client " + caller.ID() +
                         ": bytes gRPC cannot carry");
    }
    if (!overBound.empty()) {
      logging::PrintLine("ForwardHeaders: left out " + overBound + " of client " + caller.ID() +
                         ": more than MaxForwardedBytes " +
                         std::to_string(settings_.MaxForwardedBytes) + " in all");
    }
  }

  // The identity the token check established, which the backend relies on and so is never
  // cut; returns the bytes it takes of MaxForwardedBytes. A claim value gRPC cannot carry is
  // left out and logged (the subject never is one: such a token is refused).
  uint64_t identityHeaders(const protocol::Caller& caller, backend::Metadata& headers) const {
    uint64_t size = 0;
    std::string notCarried;
    for (const std::string& name : settings_.IdentityHeaders) {
      caller.VisitHeader(name, [&](std::string_view value) {
        if (!MetadataValueAllowed(value)) {
          notCarried += notCarried.empty() ? name : ", " + name;
          return;
        }
        size += ForwardedSize(name, value);
        headers.emplace_back(name, std::string(value));
      });
    }
    if (!notCarried.empty()) {
      logging::PrintLine("ForwardClaims: left out " + notCarried + " of client " + caller.ID() +
                         ": bytes gRPC cannot carry");
    }
    return size;
  }

  // Owned for the life of the process; nothing closes it.
  pool::PoolPtr<backend::KolvantaApiServerClient> pool_;
  const CallSettings settings_;
  // Backend calls in flight, counted only under MaxInFlight.
  std::atomic<uint32_t> inFlight_{0};
};

}  // namespace

std::optional<protocol::Error> BackendInput(std::string_view body, const CallSettings& settings,
                                            ServerInput& input) {
  auto [request, err] = ParseRequest(body);
  if (err) return protocol::NewError(kParseError, err, std::nullopt);
  if (!SplitMethod(request.Method, input)) {
    // Without a "." there is no target to call: answered here, no backend client borrowed.
    std::string text = "method \"";
    text += request.Method;
    text += "\" is not of the form Target.method";
    return protocol::NewError(kParseError, errors::New(std::move(text)), std::nullopt);
  }
  if (settings.AllowedMethods && !settings.AllowedMethods->Allows(input.target(), input.method())) {
    return protocol::NewError(
        kMethodNotFound, errors::New("method not found: " + input.target() + "." + input.method()),
        std::nullopt);
  }
  for (std::string& param : request.Params) input.add_params(std::move(param));
  return std::nullopt;
}

const backend::Metadata* ClientMetadata(const protocol::ClientState* state) {
  return state == nullptr ? nullptr : &static_cast<const clientMetadata*>(state)->headers;
}

protocol::Error Failure(const backend::Status& status) {
  return protocol::NewError(kServerError, errors::New(status.Text()), status.JSON());
}

protocol::HandlerPtr NewHandlerWithPool(pool::PoolPtr<backend::KolvantaApiServerClient> pool,
                                        CallSettings settings) {
  return std::make_shared<handler>(std::move(pool), std::move(settings));
}

protocol::HandlerPtr NewHandlerWithPool(pool::PoolPtr<backend::KolvantaApiServerClient> pool) {
  return NewHandlerWithPool(std::move(pool), CallSettings());
}

// Connections to Ip:Port alone without Addresses; with them, connections that take every
// backend address in turn, a name counting once for each address it resolves to (unless TLS has
// to verify that name).
pool::grpc::ConnectionCreator<backend::Connection> BackendDialer(
    std::vector<std::string> addresses, int connections, const backend::ChannelSecurity& security) {
  // Ip:Port alone is dialled as written. A certificate names the host, not the addresses it
  // resolves to: with TLS and no name to verify instead, each entry is dialled by its name and
  // counts once.
  if (addresses.size() > 1 && (!security.UsesTLS() || !security.ServerName.empty())) {
    addresses = backend::ResolveAddresses(addresses);
  }
  auto [dialer, dialErr] = backend::NewDialer(std::move(addresses), connections, security);
  if (dialErr) {
    logging::Print(dialErr.Text());
    std::exit(1);
  }
  return dialer;
}

protocol::HandlerPtr NewHandler(CallSettings settings, std::vector<std::string> addresses) {
  const config::GRpcConfig& backendConfig = config::GetConfig().GRpc;
  int connections = static_cast<int>(std::min<uint32_t>(backendConfig.Connections, INT32_MAX));
  // Blank only when the record was filled without the loader's defaults.
  int64_t idle = backendConfig.IdleClients > 0 ? backendConfig.IdleClients : 1;
  auto [pool, err] =
      pool::grpc::New(idle, std::max<int64_t>(5, idle), backend::NewClient,
                      BackendDialer(std::move(addresses), connections, settings.Security));
  if (err) {
    logging::Print(err.Text());
    std::exit(1);
  }
  return NewHandlerWithPool(std::move(pool), std::move(settings));
}

}  // namespace jsonrpc
