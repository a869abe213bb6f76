// The WebSocket server: the handshake handler, the registry of live clients and the table of
// protocol handlers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "http/exchange.h"
#include "netio/asio.h"
#include "protocol/handler.h"
#include "server/client.h"
#include "server/options.h"
#include "websocket/connection.h"

namespace server {

// Called with each new client on its own task before the client starts; may add listeners.
using OnConnectionFunc = std::function<void(const ClientPtr& client)>;

class Server {
 public:
  virtual ~Server() = default;
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Removes the client under `id` from the registry and destroys it; success when none is.
  // Safe from any thread.
  virtual errors::Error Disconnect(const std::string& id) = 0;
  // The client under `id`, or null.
  virtual ClientPtr GetClient(const std::string& id) = 0;
  virtual const Options& GetOptions() const = 0;
  // A new handshake handler built from the options' values at the time of the call.
  virtual http::Handler HTTPHandler() = 0;
  // Registers and runs one upgraded connection on the calling coroutine, which must run on the
  // connection's executor; returns when the client's reading loop ends. The request is kept by
  // the client; `peer` is the TCP peer.
  virtual netio::asio::awaitable<void> HandleConnection(
      http::Request request, websocket::ConnectionPtr conn,
      netio::asio::ip::tcp::endpoint peer = {}) = 0;
  virtual bool IsConnected(const std::string& id) = 0;
  // Draining: every client goes away (GoAway) once no message of it is in flight, and so does
  // every client registered from now on. There is no way back. Safe from any thread.
  virtual void Drain() = 0;
  // Closes every registered client with 1001 now, messages in flight or not. Safe from any thread.
  virtual void CloseAll() = 0;
  // How many clients are registered now.
  virtual size_t ClientCount() = 0;
  // Start-up only, like RegistProtocol.
  virtual void OnConnection(OnConnectionFunc listener) = 0;
  // The handler registered under exactly `name`, or null. Registration lower-cases names, so
  // only a lower-case name can find one.
  virtual protocol::Handler* ProtocolHandler(const std::string& name) const = 0;
  // Stores `handler` under `name` in lower case, replacing an earlier one.
  virtual void RegistProtocol(const std::string& name, protocol::HandlerPtr handler) = 0;
};

using ServerPtr = std::unique_ptr<Server>;

// Fills the defaults into `options` and keeps them.
ServerPtr New(Options options);

}  // namespace server
