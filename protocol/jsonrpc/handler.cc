#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "backend/addresses.h"
#include "backend/client.h"
#include "config/config.h"
#include "logging/log.h"
#include "pool/grpc/pool.h"
#include "protocol/jsonrpc/jsonrpc.h"

namespace jsonrpc {
namespace {

// The backend's target and method: the first two pieces of the method name split at ".".
bool SplitMethod(const std::string& method, ServerInput& input) {
  size_t dot = method.find('.');
  if (dot == std::string::npos) return false;
  size_t next = method.find('.', dot + 1);
  input.set_target(method.substr(0, dot));
  input.set_method(method.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1));
  return true;
}

class handler final : public protocol::Handler {
 public:
  explicit handler(pool::PoolPtr pool) : pool_(std::move(pool)) {}

  void Handle(std::string body, protocol::HandleCallback done) override {
    auto [request, err] = ParseRequest(body);
    if (err) return done({}, protocol::NewError(kParseError, err, std::nullopt));

    ServerInput input;
    if (!SplitMethod(request.Method, input)) {
      // Without a "." there is no target to call: answered here, no backend client borrowed.
      std::string text = "method \"";
      text += request.Method;
      text += "\" is not of the form Target.method";
      return done({}, protocol::NewError(kParseError, errors::New(std::move(text)), std::nullopt));
    }
    for (std::string& param : request.Params) input.add_params(std::move(param));

    auto [client, getErr] = pool_->Get();
    if (getErr) return done({}, protocol::NewError(kInternalError, getErr, std::nullopt));

    backend::KolvantaApiServerClient* api = backend::ClientOf(client);
    pool::Pool* lender = pool_.get();
    // Runs on a gRPC thread: the client goes back to the pool before the answer is handed on,
    // so it is idle again before the reply is written.
    api->Exec(std::move(input), [lender, client = std::move(client), done = std::move(done)](
                                    ServerOutput output, backend::Status status) mutable {
      lender->Put(std::move(client));
      if (!status.Ok()) {
        done({}, protocol::NewError(kServerError, errors::New(status.Text()), status.JSON()));
        return;
      }
      Response response;
      response.Result = std::move(*output.mutable_result());
      done(EncodeResponse(response), std::nullopt);
    });
  }

 private:
  // Owned for the life of the process; nothing closes it.
  pool::PoolPtr pool_;
};

}  // namespace

protocol::HandlerPtr NewHandlerWithPool(pool::PoolPtr pool) {
  return std::make_shared<handler>(std::move(pool));
}

namespace {

// Connections to Ip:Port alone without Addresses; with them, connections that take every
// backend address in turn, a name counting once for each address it resolves to.
pool::grpc::ConnectionCreator BackendDialer(const config::GRpcConfig& backendConfig,
                                            int connections) {
  auto [addresses, err] = BackendAddresses(backendConfig);
  if (err) {
    logging::Print(err.Text());
    logging::Print("Config error");
    std::exit(1);
  }
  if (!backendConfig.Addresses || backendConfig.Addresses->empty()) {
    std::string address = addresses.front();
    return [address, connections] { return backend::Dial(address, connections); };
  }
  auto [dialer, dialErr] = backend::NewDialer(backend::ResolveAddresses(addresses), connections);
  if (dialErr) {
    logging::Print(dialErr.Text());
    std::exit(1);
  }
  return dialer;
}

}  // namespace

protocol::HandlerPtr NewHandler() {
  const config::GRpcConfig& backendConfig = config::GetConfig().GRpc;
  int connections = static_cast<int>(std::min<uint32_t>(backendConfig.Connections, INT32_MAX));
  // Blank only when the record was filled without the loader's defaults.
  int64_t idle = backendConfig.IdleClients > 0 ? backendConfig.IdleClients : 1;
  auto [pool, err] = pool::grpc::New(idle, std::max<int64_t>(5, idle), backend::NewClient,
                                     BackendDialer(backendConfig, connections));
  if (err) {
    logging::Print(err.Text());
    std::exit(1);
  }
  return NewHandlerWithPool(std::move(pool));
}

}  // namespace jsonrpc
