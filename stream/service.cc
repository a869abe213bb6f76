#include "stream/service.h"

#include <cstdlib>
#include <utility>

#include "logging/log.h"
#include "protocol/jsonrpc/backend_call.h"
#include "stream/client_streams.h"

namespace stream {
namespace {

class service final : public Service {
 public:
  explicit service(Shared shared) : shared_(std::move(shared)) {}

  StreamsPtr Attach(const protocol::Caller& caller, std::weak_ptr<Outlet> outlet,
                    std::weak_ptr<websocket::Connection> connection,
                    netio::asio::any_io_executor executor, bool text) override {
    // The jsonrpc handler's record of the client's metadata, made the same way as for its calls.
    protocol::ClientStatePtr metadata = jsonrpc_->Attach(caller);
    return std::make_shared<ClientStreams>(shared_, std::move(metadata), std::move(outlet),
                                           std::move(connection), std::move(executor), text);
  }

  protocol::HandlerPtr jsonrpc_;

 private:
  const Shared shared_;
};

}  // namespace

ServicePtr NewService(const protocol::HandlerPtr& jsonrpc, jsonrpc::CallSettings calls,
                      std::vector<std::string> addresses, int connections, Settings settings) {
  // One backend connection for every stream: its channels are the ones the jsonrpc calls to
  // the same addresses use, each stream taking the next the way a call does.
  auto [connection, err] =
      jsonrpc::BackendDialer(std::move(addresses), connections, calls.Security)();
  if (err) {
    logging::Print(err.Text());
    std::exit(1);
  }
  Starter start = [connection = std::move(connection)](
                      const backend::CallOptions& options, ServerInput input,
                      std::shared_ptr<backend::StreamReceiver> receiver) {
    return backend::StartStream(*connection, options, std::move(input), std::move(receiver));
  };
  auto made = std::make_shared<service>(Shared{std::move(start), std::move(calls), settings});
  made->jsonrpc_ = jsonrpc;
  return made;
}

}  // namespace stream
