// The service's configuration record and its one process-wide instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

// The backend's address; the embedded ServerConfig's fields stand directly in the "gRpc" object.
struct GRpcConfig {
  config::ServerConfig ServerConfig;
  uint32_t Connections = 0;  // HTTP/2 connections at most to the backend address
  uint32_t IdleClients = 0;  // backend clients the pool keeps idle
  // Further backends ("host:port" each) beside ServerConfig's, which stays the first.
  std::optional<std::vector<std::string>> Addresses;
};

struct Config {
  config::ServerConfig Server;
  WebsocketConfig Websocket;
  GRpcConfig GRpc;
};

// Creates the process-wide record and fills it from the file at `path` (with its environment
// file, the environment and the defaults); does nothing when it exists already.
errors::Error InitConfig(const std::string& path);

// The process-wide record; empty before InitConfig.
Config& GetConfig();

}  // namespace config
