// The server's object for one upgraded WebSocket connection: reads the peer's envelopes one at a
// time (or up to MaxInFlight at once), has each answered by its protocol's handler and writes
// exactly one reply per message, in message order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"
#include "http/exchange.h"
#include "netio/asio.h"
#include "websocket/connection.h"

namespace server {

class Server;
class Client;
using ClientPtr = std::shared_ptr<Client>;

// Called with the client being destroyed, on the task that disconnects it.
using OnDisconnectFunc = std::function<void(const ClientPtr& client)>;
// Called with the close failure that ended the reading loop, unless its code is 1001.
using OnErrorFunc = std::function<void(const websocket::CloseError& err)>;

class Client {
 public:
  virtual ~Client() = default;
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  virtual const websocket::ConnectionPtr& Conn() const = 0;
  // Has the server disconnect this client; the first call destroys it, later ones do nothing.
  // Safe from any thread.
  virtual errors::Error Disconnect() = 0;
  // The request that was upgraded, kept for the client's lifetime.
  virtual const http::Request& HTTPRequest() const = 0;
  virtual const std::string& ID() const = 0;
  // Closes the connection with 1001 (going away): at once when `now` or when no message is in
  // flight, else as soon as the replies in flight are written. Safe from any thread.
  virtual void GoAway(bool now) = 0;
  // Moves the time at which the client's token runs out: from then on it goes away with 1008
  // "token expired", after the replies owed. Does nothing for a client let in without a token,
  // or once that time has passed. Safe from any thread; on the executor it takes effect at once.
  virtual void ExpireTokenAt(std::chrono::system_clock::time_point expiresAt) = 0;
  // Listeners are added before the client starts (by connection listeners) or from its
  // reading task; a listener added twice is called twice.
  virtual void OnDisconnect(OnDisconnectFunc listener) = 0;
  virtual void OnError(OnErrorFunc listener) = 0;

  // Reserved to the server. destroy runs once, on the task that disconnects the client, and
  // returns the result of closing the connection.
  virtual errors::Error destroy() = 0;
  // Starts pinging and runs the reading loop on the calling coroutine, which must run on the
  // connection's executor; returns once the loop has ended.
  virtual netio::asio::awaitable<void> initialize() = 0;
};

// Fills the client; starts nothing. `server` must outlive the client's tasks. `peer` is the TCP
// peer; `clientAddress`, told to protocol handlers, is the peer as "ip:port" when empty. With
// `tokenExpiresAt` the client goes away once that time has passed (see ExpireTokenAt).
ClientPtr newClient(Server& server, http::Request httpRequest, websocket::ConnectionPtr conn,
                    std::string id, netio::asio::ip::tcp::endpoint peer = {},
                    std::string clientAddress = {},
                    std::optional<std::chrono::system_clock::time_point> tokenExpiresAt = {});

}  // namespace server
