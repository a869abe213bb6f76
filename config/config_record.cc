// Keys, defaults and required marks of config.json. Fields in declaration order.
#include "config/config_record.h"

namespace config {

using commons::config::Embedded;
using commons::config::Field;
using commons::config::Record;

// The unnamed pointer only selects the overload by type and is never read. The static is built on
// the first call, which C++ makes thread-safe, and the returned reference stays valid afterwards.
// Both Config::Server and the backend settings use this description, so a changed mark here
// affects the two of them.
const Record& DescribeRecord(const ServerConfig*) {
  static const Record record{"ServerConfig",
                             {
                                 Field<&ServerConfig::Ip>("Ip", R"(required:"true")"),
                                 Field<&ServerConfig::Port>("Port", R"(required:"true")"),
                                 Field<&ServerConfig::Tls>("Tls", R"(default:"false")"),
                             }};
  return record;
}

// Defaults are text inside the tag, so the compiler does not check them against the member. The
// four timeouts are uint8_t, and a default above 255 would not fit. The two lists have no default,
// which leaves them absent unless a source sets them.
const Record& DescribeRecord(const WebsocketConfig*) {
  static const Record record{
      "WebsocketConfig",
      {
          Field<&WebsocketConfig::WriteTimeout>("WriteTimeout", R"(default:"0")"),
          Field<&WebsocketConfig::ReadTimeout>("ReadTimeout", R"(default:"0")"),
          Field<&WebsocketConfig::PongTimeout>("PongTimeout", R"(default:"60")"),
          Field<&WebsocketConfig::PingTimeout>("PingTimeout", R"(default:"10")"),
          Field<&WebsocketConfig::MaxMessageSize>("MaxMessageSize", R"(default:"1024")"),
          Field<&WebsocketConfig::ReadBufferSize>("ReadBufferSize", R"(default:"4096")"),
          Field<&WebsocketConfig::WriteBufferSize>("WriteBufferSize", R"(default:"4096")"),
          Field<&WebsocketConfig::UseBinaryMessage>("UseBinaryMessage",
                                                    R"(default:"false" required:"false")"),
          Field<&WebsocketConfig::AllowedOrigins>("AllowedOrigins"),
          Field<&WebsocketConfig::MaxInFlight>("MaxInFlight", R"(default:"1")"),
          Field<&WebsocketConfig::AllowedHosts>("AllowedHosts"),
      }};
  return record;
}

// The embedded ServerConfig has no "anonymous" tag: its variables carry the part ServerConfig.
const Record& DescribeRecord(const GRpcConfig*) {
  // Ip, Port and Tls come in through Embedded with the marks of ServerConfig's own description.
  // MaxForwardedBytes needs its nonzero default because a blank value is replaced by it: at 32
  // bytes of overhead each, 4096 holds 64 fields whose name and value together take 32 bytes.
  static const Record record{
      "GRpcConfig",
      {
          Embedded<&GRpcConfig::ServerConfig>("ServerConfig"),
          Field<&GRpcConfig::Connections>("Connections", R"(default:"4")"),
          Field<&GRpcConfig::IdleClients>("IdleClients", R"(default:"1")"),
          Field<&GRpcConfig::Addresses>("Addresses"),
          Field<&GRpcConfig::ForwardHeaders>("ForwardHeaders"),
          Field<&GRpcConfig::MaxForwardedBytes>("MaxForwardedBytes", R"(default:"4096")"),
          Field<&GRpcConfig::ForwardClientInfo>("ForwardClientInfo", R"(default:"false")"),
          Field<&GRpcConfig::CallTimeout>("CallTimeout", R"(default:"0")"),
          Field<&GRpcConfig::CancelOnDisconnect>("CancelOnDisconnect", R"(default:"false")"),
          Field<&GRpcConfig::MaxInFlight>("MaxInFlight", R"(default:"0")"),
          Field<&GRpcConfig::TlsCaFile>("TlsCaFile"),
          Field<&GRpcConfig::TlsCertFile>("TlsCertFile"),
          Field<&GRpcConfig::TlsKeyFile>("TlsKeyFile"),
          Field<&GRpcConfig::TlsServerName>("TlsServerName"),
      }};
  return record;
}

// The zeros spell out "no limit", so a listener is unrestricted until a setting says otherwise.
// MessageBurst also stays 0 here; the value derived from MessagesPerSecond, such as 3 for 2.5, is
// not written as a default.
const Record& DescribeRecord(const LimitsConfig*) {
  static const Record record{
      "LimitsConfig",
      {
          Field<&LimitsConfig::HeaderTimeout>("HeaderTimeout", R"(default:"0")"),
          Field<&LimitsConfig::MaxConnections>("MaxConnections", R"(default:"0")"),
          Field<&LimitsConfig::MessagesPerSecond>("MessagesPerSecond", R"(default:"0")"),
          Field<&LimitsConfig::MessageBurst>("MessageBurst", R"(default:"0")"),
          Field<&LimitsConfig::ConnectionsPerAddress>("ConnectionsPerAddress", R"(default:"0")"),
          Field<&LimitsConfig::TrustedProxies>("TrustedProxies"),
      }};
  return record;
}

// Unlike ServerConfig, neither field is required, so the section can be left out. The loopback
// default means that setting only Port opens the listener to the local host alone.
const Record& DescribeRecord(const AdminConfig*) {
  static const Record record{"AdminConfig",
                             {
                                 Field<&AdminConfig::Ip>("Ip", R"(default:"127.0.0.1")"),
                                 Field<&AdminConfig::Port>("Port", R"(default:"0")"),
                             }};
  return record;
}

// The member is a uint8_t, so a drain can be given at most 255 seconds.
const Record& DescribeRecord(const ShutdownConfig*) {
  static const Record record{
      "ShutdownConfig",
      {
          Field<&ShutdownConfig::DrainTimeout>("DrainTimeout", R"(default:"0")"),
      }};
  return record;
}

// A default list here would start to restrict methods for configurations that never named any,
// since absent means every method is relayed.
const Record& DescribeRecord(const JsonrpcConfig*) {
  static const Record record{"JsonrpcConfig",
                             {
                                 Field<&JsonrpcConfig::AllowedMethods>("AllowedMethods"),
                             }};
  return record;
}

// Neither key file has a default, which keeps token checks off until one is named. TokenQuery does
// have one, so the query parameter "token" is set even when the configuration names none.
const Record& DescribeRecord(const AuthConfig*) {
  static const Record record{"AuthConfig",
                             {
                                 Field<&AuthConfig::JwksFile>("JwksFile"),
                                 Field<&AuthConfig::HmacSecretFile>("HmacSecretFile"),
                                 Field<&AuthConfig::TokenCookie>("TokenCookie"),
                                 Field<&AuthConfig::TokenQuery>("TokenQuery", R"(default:"token")"),
                                 Field<&AuthConfig::Issuer>("Issuer"),
                                 Field<&AuthConfig::Audience>("Audience"),
                                 Field<&AuthConfig::Leeway>("Leeway", R"(default:"0")"),
                                 Field<&AuthConfig::ForwardClaims>("ForwardClaims"),
                             }};
  return record;
}

// The 0 is stored as it is; the count per CPU is worked out by the reader of the setting, not by
// this table.
const Record& DescribeRecord(const ThreadsConfig*) {
  static const Record record{"ThreadsConfig",
                             {
                                 Field<&ThreadsConfig::IoThreads>("IoThreads", R"(default:"0")"),
                             }};
  return record;
}

// Trimming is off by default and must be asked for with a number of seconds.
const Record& DescribeRecord(const MemoryConfig*) {
  static const Record record{
      "MemoryConfig",
      {
          Field<&MemoryConfig::TrimInterval>("TrimInterval", R"(default:"0")"),
      }};
  return record;
}

// MaxPerClient is the one nonzero default here: a 0 counts as blank and comes out as 16, so 0
// cannot mean "no limit" as it does for Timeout. QueueThreads keeps its 0, which stands for a
// quarter of the I/O threads, for example 2 for 8.
const Record& DescribeRecord(const StreamConfig*) {
  static const Record record{
      "StreamConfig",
      {
          Field<&StreamConfig::Enabled>("Enabled", R"(default:"false")"),
          Field<&StreamConfig::Timeout>("Timeout", R"(default:"0")"),
          Field<&StreamConfig::MaxPerClient>("MaxPerClient", R"(default:"16")"),
          Field<&StreamConfig::QueueThreads>("QueueThreads", R"(default:"0")"),
      }};
  return record;
}

// The root that ties the sections together; a new section needs an entry here and its own
// DescribeRecord overload. The json tags set the section keys for JSON only. The YAML reader looks
// for a yaml tag and otherwise lower-cases the name, so GRpc is "gRpc" in JSON but "grpc" in YAML.
const Record& DescribeRecord(const Config*) {
  static const Record record{"Config",
                             {
                                 Field<&Config::Server>("Server", R"(json:"server")"),
                                 Field<&Config::Websocket>("Websocket", R"(json:"websocket")"),
                                 Field<&Config::GRpc>("GRpc", R"(json:"gRpc")"),
                                 Field<&Config::Limits>("Limits", R"(json:"limits")"),
                                 Field<&Config::Admin>("Admin", R"(json:"admin")"),
                                 Field<&Config::Shutdown>("Shutdown", R"(json:"shutdown")"),
                                 Field<&Config::Jsonrpc>("Jsonrpc", R"(json:"jsonrpc")"),
                                 Field<&Config::Auth>("Auth", R"(json:"auth")"),
                                 Field<&Config::Threads>("Threads", R"(json:"threads")"),
                                 Field<&Config::Memory>("Memory", R"(json:"memory")"),
                                 Field<&Config::Stream>("Stream", R"(json:"stream")"),
                             }};
  return record;
}

}  // namespace config
