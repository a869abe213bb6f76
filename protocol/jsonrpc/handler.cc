#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "backend/client.h"
#include "config/config.h"
#include "logging/log.h"
#include "metrics/gateway.h"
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

void CountFinished(std::chrono::steady_clock::time_point started, int32_t code) {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  metrics::BackendCallDuration().Observe(took.count());
  metrics::BackendCalls(code).Add();
  metrics::BackendCallsInFlight().Sub();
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
    metrics::BackendCallsInFlight().Add();
    auto started = std::chrono::steady_clock::now();
    // Runs on a gRPC thread: the client goes back to the pool before the answer is handed on,
    // so it is idle again before the reply is written.
    api->Exec(std::move(input), [lender, started, client = std::move(client), done = std::move(done)](
                                    ServerOutput output, backend::Status status) mutable {
      CountFinished(started, status.code);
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

protocol::HandlerPtr NewHandler() {
  const config::ServerConfig& backendAddress = config::GetConfig().GRpc.ServerConfig;
  std::string address = backendAddress.Ip + ":" + std::to_string(backendAddress.Port);
  auto [pool, err] = pool::grpc::New(
      1, 5, backend::NewClient, [address] { return backend::Dial(address); });
  if (err) {
    logging::Print(err.Text());
    std::exit(1);
  }
  return NewHandlerWithPool(std::move(pool));
}

}  // namespace jsonrpc
