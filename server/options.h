// Settings of the WebSocket server and of its client connections.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "errors/error.h"
#include "http/exchange.h"
#include "server/allowed_origins.h"
#include "server/authenticate.h"
#include "server/client_address.h"
#include "server/rate_limit.h"
#include "stream/stream.h"
#include "websocket/handshake.h"

namespace server {

// Called when a handshake fails before the connection is taken over, with the status of the
// failed condition and the reason as the error's text. It must not answer: the server does.
using OnErrorHook = std::function<void(http::Response& response, const http::Request& request,
                                       int status, const errors::Error& err)>;
using OnCheckOriginHook = websocket::OnCheckOriginHook;
// Makes the identifier of a new client; an empty identifier means none could be made, and the
// connection is closed unregistered. Called from many threads at once.
using IDGeneratorHook = std::function<std::string(const http::Request& request)>;

inline constexpr int64_t kSecond = 1'000'000'000;

// Durations are nanoseconds. Written during start-up only, read without a lock afterwards.
struct Options {
  OnErrorHook OnError;
  OnCheckOriginHook OnCheckOrigin;
  // Empty: every Host passes; the origin check still applies either way.
  websocket::OnCheckHostHook OnCheckHost;
  // Checked after every other condition of the handshake; none lets every handshake in.
  OnAuthenticateHook OnAuthenticate;
  // Time allowed for writing one reply; no write deadline unless above 0.
  int64_t WriteTimeout = 0;
  // Time allowed for the next message; no read deadline unless above 0.
  int64_t ReadTimeout = 0;
  // A pong moves the read deadline to its arrival plus this.
  int64_t PongTimeout = 0;
  // Write deadline of each ping.
  int64_t PingTimeout = 0;
  int64_t PingPeriod = 0;
  // Read limit of one incoming message, in bytes.
  int64_t MaxMessageSize = 0;
  // Replies go out as binary messages when set, as text messages otherwise.
  bool BinaryMessage = false;
  int64_t ReadBufferSize = 0;
  int64_t WriteBufferSize = 0;
  IDGeneratorHook IDGenerator;
  // Messages of one client handled at once, their replies still written in message order; 1
  // handles each to the end before the next is read.
  int64_t MaxInFlight = 0;
  // How fast each client may send; a message over it is answered with its protocol's refusal
  // and never handled. The zero value limits nothing.
  RateLimitSettings MessageRate;
  // Open connections one client address may have; one more is refused with 503. 0: no limit.
  int64_t ConnectionsPerAddress = 0;
  // TCP peers whose X-Forwarded-For names the client; empty: the TCP peer is the client.
  TrustedProxies Proxies;
  // The streams of protocol "stream"; none: that protocol is as unknown as any unregistered one.
  stream::ServicePtr Streams;

  // Replaces invalid or absent values by defaults, in place; applying it twice changes nothing.
  void FillDefaults();
};

// Derives the options from the configuration section, defaults filled in, with the ping period
// at nine tenths of the ping timeout. A non-empty AllowedOrigins replaces the same-origin check by
// that list; its malformed entries are left out, so a list without a good one refuses every
// Origin.
Options NewOptions(const config::WebsocketConfig& section);

// NewOptions with the section's AllowedOrigins already parsed: with a non-empty `origins`, that
// list replaces the same-origin check, and the section's own list is not looked at.
Options NewOptions(const config::WebsocketConfig& section, std::optional<AllowedOrigins> origins);

// The generator FillDefaults installs when none is set; tests replace it.
extern IDGeneratorHook DefaultIDGenerator;

// The default origin check: no "Origin" header, or the host part of the first one (with its
// port when written) equal byte for byte to the request's Host. Public for tests.
bool CheckSameOrigin(const http::Request& request);

}  // namespace server
