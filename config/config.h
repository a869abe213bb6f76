// The service's configuration record and its one process-wide instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commons/config/configurator.h"
#include "errors/error.h"

namespace config {

struct ServerConfig {
  std::string Ip;
  uint16_t Port = 0;
  bool Tls = false;
};

struct WebsocketConfig {
  uint8_t WriteTimeout = 0;  // seconds
  uint8_t ReadTimeout = 0;   // seconds
  uint8_t PongTimeout = 0;   // seconds
  uint8_t PingTimeout = 0;   // seconds
  int64_t MaxMessageSize = 0;
  int64_t ReadBufferSize = 0;
  int64_t WriteBufferSize = 0;
  bool UseBinaryMessage = false;
  // Origins accepted in place of the same-origin rule; absent or empty keeps that rule.
  std::optional<std::vector<std::string>> AllowedOrigins{};
  // Messages of one client handled at once; 1 handles them one after another.
  int64_t MaxInFlight = 0;
  // Host names and addresses a handshake's Host must be one of; absent or empty: any Host.
  std::optional<std::vector<std::string>> AllowedHosts{};
};

// Limits of the HTTP listener and of each client; 0 means none.
struct LimitsConfig {
  int64_t HeaderTimeout = 0;  // seconds
  int64_t MaxConnections = 0;
  // Messages a second one connection may send, refilled continuously; may be fractional.
  double MessagesPerSecond = 0;
  // Messages one connection may send at once; 0 takes MessagesPerSecond, rounded up.
  int64_t MessageBurst = 0;
  // Open WebSocket connections one client address may have.
  int64_t ConnectionsPerAddress = 0;
  // Addresses and CIDR blocks of proxies whose X-Forwarded-For names the client; none: the TCP
  // peer is the client.
  std::optional<std::vector<std::string>> TrustedProxies{};
};

// The backend's address; the embedded ServerConfig's fields stand directly in the "gRpc" object.
// The fields after it say how the backends are reached and shape every backend call; each call
// setting's zero value leaves calls as they are.
struct GRpcConfig {
  config::ServerConfig ServerConfig;
  uint32_t Connections = 0;  // HTTP/2 connections at most to the backend address
  uint32_t IdleClients = 0;  // backend clients the pool keeps idle
  // Further backends ("host:port" each) beside ServerConfig's, which stays the first.
  std::optional<std::vector<std::string>> Addresses;
  // Upgrade request header fields sent on each of the client's calls as metadata.
  std::optional<std::vector<std::string>> ForwardHeaders;
  // Most bytes the forwarded values of one client's calls take together, counted as HTTP/2
  // counts a header list (name + value + 32 for each); values past it are left out. Never 0
  // after loading: a blank one takes the default, 4096.
  int64_t MaxForwardedBytes = 0;
  // Sends x-client-id and x-peer-address on every call.
  bool ForwardClientInfo = false;
  uint8_t CallTimeout = 0;  // seconds; 0 = no deadline
  // Cancels a client's call in flight when its connection ends.
  bool CancelOnDisconnect = false;
  // Most backend calls in flight across the service; 0 = no limit.
  uint32_t MaxInFlight = 0;
  // PEM files; a CA file turns TLS to the backend on.
  std::string TlsCaFile;
  std::string TlsCertFile;
  std::string TlsKeyFile;
  // The name the backend's certificate is checked against when it is not Ip.
  std::string TlsServerName;
};

// The admin listener (metrics, health, readiness); off while Port is 0.
struct AdminConfig {
  std::string Ip;
  uint16_t Port = 0;
};

// What the "jsonrpc" protocol relays.
struct JsonrpcConfig {
  // "Target.method" patterns ("*" for any run without a dot); absent or empty relays every method.
  std::optional<std::vector<std::string>> AllowedMethods;
};

// How the service ends on SIGTERM or SIGINT.
struct ShutdownConfig {
  // Seconds a drain may take; 0 leaves both signals to end the process at once.
  uint8_t DrainTimeout = 0;
};

// Tokens checked at the handshake; on when JwksFile or HmacSecretFile is set.
struct AuthConfig {
  std::string JwksFile;        // a JSON Web Key Set: RSA keys (RS256), EC P-256 keys (ES256)
  std::string HmacSecretFile;  // the HS256 secret, one trailing newline dropped
  std::string TokenCookie;     // the cookie that may carry the token; empty: none
  std::string TokenQuery;      // the query parameter that may carry it
  std::string Issuer;          // "iss" must equal it when set
  std::string Audience;        // "aud" must be or hold it when set
  int64_t Leeway = 0;          // seconds of clock skew allowed on exp and nbf
  // Claims sent on every backend call as x-claim-<name in lower case>.
  std::optional<std::vector<std::string>> ForwardClaims;
};

// The process's own threads.
struct ThreadsConfig {
  // I/O threads; 0 = one per CPU the process may use (affinity mask, cgroup quota).
  int64_t IoThreads = 0;
};

// What the process does with the memory its clients leave behind.
struct MemoryConfig {
  // Seconds between looks at the client count; after a large fall, freed memory goes back to
  // the system. 0 = never.
  int64_t TrimInterval = 0;
};

// Protocol "stream": backend streams relayed to the client for as long as they last.
struct StreamConfig {
  // Registers the protocol; unset, a "stream" message ends the connection like any unknown one.
  bool Enabled = false;
  int64_t Timeout = 0;  // seconds a stream may last; 0 = no bound
  // Streams one client may have open at once; 0 takes the default, 16.
  int64_t MaxPerClient = 0;
  // Threads that take the streams' results from the backend and write them; 0 = one for every
  // four I/O threads.
  int64_t QueueThreads = 0;
};

struct Config {
  config::ServerConfig Server;
  WebsocketConfig Websocket;
  GRpcConfig GRpc;
  LimitsConfig Limits;
  AdminConfig Admin;
  ShutdownConfig Shutdown;
  JsonrpcConfig Jsonrpc;
  AuthConfig Auth;
  ThreadsConfig Threads;
  MemoryConfig Memory;
  StreamConfig Stream;
};

// Creates the process-wide record and fills it from the file at `path` (with its environment
// file, the environment and the defaults); does nothing when it exists already. With `report`,
// also notes where a failure came from and the keys that name no setting.
errors::Error InitConfig(const std::string& path, commons::config::LoadReport* report = nullptr);

// The process-wide record; empty before InitConfig.
Config& GetConfig();

}  // namespace config
