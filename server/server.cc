#include "server/server.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "metrics/gateway.h"
#include "netio/backstop.h"
#include "server/address_connections.h"
#include "server/client_address.h"
#include "websocket/handshake.h"
#include "websocket/upgrade.h"

namespace server {
namespace {

namespace asio = netio::asio;

class server final : public Server {
 public:
  explicit server(Options opts) : options(std::move(opts)) {
    options.FillDefaults();
    clients.reserve(100);
    if (options.ConnectionsPerAddress > 0) {
      addressConnections = AddressConnections::New(options.ConnectionsPerAddress);
    }
  }

  errors::Error Disconnect(const std::string& id) override {
    ClientPtr removed;
    {
      std::lock_guard<std::mutex> lock(clientMTX);
      auto it = clients.find(id);
      if (it == clients.end()) return {};
      removed = std::move(it->second);
      clients.erase(it);
      metrics::WebsocketConnections().Sub();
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
    return [this, onError = options.OnError, checkOrigin = options.OnCheckOrigin,
            checkHost = options.OnCheckHost, authenticate = options.OnAuthenticate](
               http::Exchange& exchange) -> asio::awaitable<void> {
      const http::Request& request = exchange.request();
      if (auto failure = websocket::CheckHandshake(request, checkOrigin, checkHost)) {
        metrics::HandshakeFailures(failure->Refusal).Add();
        onError(exchange.response(), request, failure->Status, errors::New(failure->Reason));
        websocket::WriteHandshakeError(exchange.response(), request.version(), failure->Reason);
        co_return;
      }
      // The client keeps the request for its lifetime; the exchange's copy goes with the
      // HTTP server's connection state.
      http::Request kept = request;
      std::optional<AuthAdmission> admission;
      if (authenticate) {
        AuthVerdict verdict = authenticate(kept);
        if (const AuthRefusal* refusal = std::get_if<AuthRefusal>(&verdict)) {
          metrics::HandshakeFailures(metrics::HandshakeRefusal::kAuth).Add();
          onError(exchange.response(), request, 401, errors::New(refusal->Reason));
          WriteAuthRefusal(exchange.response(), request.version(), *refusal);
          co_return;
        }
        admission = std::get<AuthAdmission>(verdict);
      }
      const asio::ip::tcp::endpoint peer = exchange.RemoteEndpoint();
      // Empty: the client is the TCP peer, told as the client formats it.
      std::string clientAddress;
      AddressConnections::SlotPtr slot;
      if (addressConnections || !options.Proxies.Empty()) {
        const ClientAddress client = FindClientAddress(request, peer, options.Proxies);
        if (client.forwarded) clientAddress = client.Text();
        if (addressConnections && !(slot = addressConnections->Admit(client.Key()))) {
          metrics::HandshakeFailures(metrics::HandshakeRefusal::kAddress).Add();
          onError(exchange.response(), request, 503,
                  errors::New("too many connections from this address"));
          WriteAddressRefusal(exchange.response(), request.version());
          co_return;
        }
      }
      auto [conn, err] = co_await websocket::Upgrade(
          exchange.TakeOver(), kept[boost::beast::http::field::sec_websocket_key]);
      if (err) co_return;
      // The client's reading task goes on in a coroutine of its own on the same executor, so
      // that the HTTP server's state for this connection (its frames, parser and buffer) is
      // released now instead of being held for the connection's whole life.
      ClientPtr client = registerConnection(std::move(kept), std::move(conn), peer,
                                            std::move(clientAddress), std::move(slot), admission);
      if (!client) co_return;
      asio::co_spawn(client->Conn()->GetExecutor(), client->initialize(),
                     [](std::exception_ptr failure) { netio::LogFailure("", failure); });
    };
  }

  asio::awaitable<void> HandleConnection(http::Request request, websocket::ConnectionPtr conn,
                                         asio::ip::tcp::endpoint peer) override {
    if (ClientPtr client = registerConnection(std::move(request), std::move(conn), peer)) {
      co_await client->initialize();
    }
  }

  bool IsConnected(const std::string& id) override {
    std::lock_guard<std::mutex> lock(clientMTX);
    return clients.count(id) != 0;
  }

  void Drain() override {
    {
      std::lock_guard<std::mutex> lock(clientMTX);
      draining = true;
    }
    for (const ClientPtr& c : registered()) c->GoAway(false);
  }

  void CloseAll() override {
    for (const ClientPtr& c : registered()) c->GoAway(true);
  }

  size_t ClientCount() override {
    std::lock_guard<std::mutex> lock(clientMTX);
    return clients.size();
  }

  void OnConnection(OnConnectionFunc listener) override {
    onConnectionListeners.push_back(std::move(listener));
  }

  protocol::Handler* ProtocolHandler(const std::string& name) const override {
    auto it = protocols.find(name);
    return it == protocols.end() ? nullptr : it->second.get();
  }

  void RegistProtocol(const std::string& name, protocol::HandlerPtr handler) override {
    protocols[ascii::Lower(name)] = std::move(handler);
  }

 private:
  // Makes and registers the client of an upgraded connection and runs the connection listeners;
  // none when no identifier could be made or it is taken, and then the connection is closed.
  // `slot`, when given, is held until the client is disconnected; `admission` is the token's,
  // when the handshake had one checked.
  ClientPtr registerConnection(http::Request request, websocket::ConnectionPtr conn,
                               asio::ip::tcp::endpoint peer, std::string clientAddress = {},
                               AddressConnections::SlotPtr slot = nullptr,
                               const std::optional<AuthAdmission>& admission = std::nullopt) {
    std::string id = options.IDGenerator(request);
    if (id.empty()) {
      (void)conn->Close();
      return nullptr;
    }
    ClientPtr c = newClient(*this, std::move(request), conn, id, peer, std::move(clientAddress),
                            admission ? std::optional(admission->ExpiresAt) : std::nullopt);
    // Before the connection listeners, which may disconnect the client at once.
    if (slot) c->OnDisconnect([slot = std::move(slot)](const ClientPtr&) { slot->Release(); });
    if (errors::Error err = addClient(id, c)) {
      logging::PrintLine(err.Text());
      (void)conn->Close();
      return nullptr;
    }
    for (const OnConnectionFunc& listener : onConnectionListeners) listener(c);
    if (draining.load()) c->GoAway(false);
    return c;
  }

  // A copy, so that nothing is called on a client while clientMTX is held.
  std::vector<ClientPtr> registered() {
    std::vector<ClientPtr> copy;
    std::lock_guard<std::mutex> lock(clientMTX);
    copy.reserve(clients.size());
    for (const auto& entry : clients) copy.push_back(entry.second);
    return copy;
  }

  errors::Error addClient(const std::string& id, ClientPtr client) {
    std::lock_guard<std::mutex> lock(clientMTX);
    if (clients.count(id) != 0) {
      return errors::New("ID of Client[" + id + "] is exist already");
    }
    const std::string_view key = client->ID();
    clients.emplace(key, std::move(client));
    metrics::WebsocketConnections().Add();
    metrics::WebsocketConnectionsTotal().Add();
    return {};
  }

  Options options;
  // Keyed by a view of the client's own ID, which the entry keeps alive, instead of a copy.
  std::unordered_map<std::string_view, ClientPtr> clients;
  std::mutex clientMTX;
  // Set under clientMTX, so a client registered while Drain walks the registry is either seen
  // by the walk or sees the flag.
  std::atomic<bool> draining{false};
  std::vector<OnConnectionFunc> onConnectionListeners;
  // None without limits.ConnectionsPerAddress.
  std::shared_ptr<AddressConnections> addressConnections;
  std::unordered_map<std::string, protocol::HandlerPtr> protocols;
};

}  // namespace

ServerPtr New(Options options) { return std::make_unique<server>(std::move(options)); }

}  // namespace server
