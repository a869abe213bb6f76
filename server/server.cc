#include "server/server.h"

#include <cctype>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "netio/backstop.h"
#include "websocket/handshake.h"
#include "websocket/upgrade.h"

namespace server {
namespace {

namespace asio = netio::asio;

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class server final : public Server {
 public:
  explicit server(Options opts) : options(std::move(opts)) {
    options.FillDefaults();
    clients.reserve(100);
  }

  errors::Error Disconnect(const std::string& id) override {
    ClientPtr removed;
    {
      std::lock_guard<std::mutex> lock(clientMTX);
      auto it = clients.find(id);
      if (it == clients.end()) return {};
      removed = std::move(it->second);
      clients.erase(it);
    }
    return removed->destroy();
  }

  ClientPtr GetClient(const std::string& id) override {
    std::lock_guard<std::mutex> lock(clientMTX);
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : it->second;
  }

  const Options& GetOptions() const override { return options; }

  http::Handler HTTPHandler() override {
    return [this, onError = options.OnError, checkOrigin = options.OnCheckOrigin](
               http::Exchange& exchange) -> asio::awaitable<void> {
      const http::Request& request = exchange.request();
      if (auto failure = websocket::CheckHandshake(request, checkOrigin)) {
        onError(exchange.response(), request, failure->Status, errors::New(failure->Reason));
        websocket::WriteHandshakeError(exchange.response(), request.version(), failure->Reason);
        co_return;
      }
      // The client keeps the request for its lifetime; the exchange's copy goes with the
      // HTTP server's connection state.
      http::Request kept = request;
      auto [conn, err] = co_await websocket::Upgrade(
          exchange.TakeOver(), kept[boost::beast::http::field::sec_websocket_key]);
      if (err) co_return;
      // The client's reading task goes on in a coroutine of its own on the same executor, so
      // that the HTTP server's state for this connection (its frames, parser and buffer) is
      // released now instead of being held for the connection's whole life.
      ClientPtr client = registerConnection(std::move(kept), std::move(conn));
      if (!client) co_return;
      asio::co_spawn(client->Conn()->GetExecutor(), client->initialize(),
                     [](std::exception_ptr failure) {
                       netio::LogFailure("", failure);
                     });
    };
  }

  asio::awaitable<void> HandleConnection(http::Request request,
                                         websocket::ConnectionPtr conn) override {
    if (ClientPtr client = registerConnection(std::move(request), std::move(conn))) {
      co_await client->initialize();
    }
  }

  bool IsConnected(const std::string& id) override {
    std::lock_guard<std::mutex> lock(clientMTX);
    return clients.count(id) != 0;
  }

  void OnConnection(OnConnectionFunc listener) override {
    onConnectionListeners.push_back(std::move(listener));
  }

  protocol::Handler* ProtocolHandler(const std::string& name) const override {
    auto it = protocols.find(name);
    return it == protocols.end() ? nullptr : it->second.get();
  }

  void RegistProtocol(const std::string& name, protocol::HandlerPtr handler) override {
    protocols[ToLower(name)] = std::move(handler);
  }

 private:
  // Makes and registers the client of an upgraded connection and runs the connection listeners;
  // none when no identifier could be made or it is taken, and then the connection is closed.
  ClientPtr registerConnection(http::Request request, websocket::ConnectionPtr conn) {
    std::string id = options.IDGenerator(request);
    if (id.empty()) {
      (void)conn->Close();
      return nullptr;
    }
    ClientPtr c = newClient(*this, std::move(request), conn, id);
    if (errors::Error err = addClient(id, c)) {
      logging::PrintLine(err.Text());
      (void)conn->Close();
      return nullptr;
    }
    for (const OnConnectionFunc& listener : onConnectionListeners) listener(c);
    return c;
  }

  errors::Error addClient(const std::string& id, ClientPtr client) {
    std::lock_guard<std::mutex> lock(clientMTX);
    if (clients.count(id) != 0) {
      return errors::New("ID of Client[" + id + "] is exist already");
    }
    clients.emplace(id, std::move(client));
    return {};
  }

  Options options;
  std::unordered_map<std::string, ClientPtr> clients;
  std::mutex clientMTX;
  std::vector<OnConnectionFunc> onConnectionListeners;
  std::unordered_map<std::string, protocol::HandlerPtr> protocols;
};

}  // namespace

ServerPtr New(Options options) { return std::make_unique<server>(std::move(options)); }

}  // namespace server
