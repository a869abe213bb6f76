#include "config/config.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/config/configurator.h"
#include "config/config_record.h"
#include "tests/commons/config/test_env.h"

namespace {

class ConfigRecordTest : public ::testing::Test {
 protected:
  // Loads `content` as config.json into a fresh record.
  errors::Error LoadJSON(const std::string& content) {
    record = config::Config();
    ::testing::internal::CaptureStdout();
    errors::Error err = commons::config::Load(record, {dir.Write("config.json", content)});
    notices = ::testing::internal::GetCapturedStdout();
    return err;
  }

  testenv::ScopedEnv env;
  testenv::TempDir dir;
  config::Config record;
  std::string notices;
};

constexpr const char* kMinimal =
    R"({"server": {"Ip": "127.0.0.1", "Port": 8080}, "gRpc": {"Ip": "10.0.0.1", "Port": 50051}})";

TEST_F(ConfigRecordTest, FullFile) {
  ASSERT_TRUE(LoadJSON(R"({
    "server": {"Ip": "0.0.0.0", "Port": 80, "Tls": true},
    "websocket": {"WriteTimeout": 1, "ReadTimeout": 2, "PongTimeout": 3, "PingTimeout": 4,
                  "MaxMessageSize": 5, "ReadBufferSize": 6, "WriteBufferSize": 7,
                  "UseBinaryMessage": true},
    "gRpc": {"Ip": "backend", "Port": 50051, "Tls": true}})")
                  .Ok());
  EXPECT_EQ(record.Server.Ip, "0.0.0.0");
  EXPECT_EQ(record.Server.Port, 80);
  EXPECT_TRUE(record.Server.Tls);
  const config::WebsocketConfig& w = record.Websocket;
  EXPECT_EQ(std::vector<int64_t>({w.WriteTimeout, w.ReadTimeout, w.PongTimeout, w.PingTimeout,
                                  w.MaxMessageSize, w.ReadBufferSize, w.WriteBufferSize}),
            std::vector<int64_t>({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(w.UseBinaryMessage);
  EXPECT_EQ(record.GRpc.ServerConfig.Ip, "backend");
  EXPECT_EQ(record.GRpc.ServerConfig.Port, 50051);
  EXPECT_TRUE(record.GRpc.ServerConfig.Tls);
  EXPECT_EQ(notices, "");
}

TEST_F(ConfigRecordTest, DefaultsOfAMissingWebsocketSection) {
  ASSERT_TRUE(LoadJSON(kMinimal).Ok());
  const config::WebsocketConfig& w = record.Websocket;
  EXPECT_EQ(std::vector<int64_t>({w.WriteTimeout, w.ReadTimeout, w.PongTimeout, w.PingTimeout,
                                  w.MaxMessageSize, w.ReadBufferSize, w.WriteBufferSize}),
            std::vector<int64_t>({0, 0, 60, 10, 1024, 4096, 4096}));
  EXPECT_FALSE(w.UseBinaryMessage);
  EXPECT_FALSE(record.Server.Tls);
}

TEST_F(ConfigRecordTest, AdminSection) {
  struct Case {
    const char* file;
    const char* variable;
    const char* value;
    std::string ip;
    uint16_t port;
  };
  const std::string minimal = std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1);
  const Case cases[] = {
      {"", nullptr, nullptr, "127.0.0.1", 0},
      {R"(, "admin": {"Port": 9090})", nullptr, nullptr, "127.0.0.1", 9090},
      {R"(, "admin": {"Ip": "0.0.0.0", "port": 9091})", nullptr, nullptr, "0.0.0.0", 9091},
      {R"(, "admin": {"Port": 9090})", "CONFIGURATOR_ADMIN_PORT", "9092", "127.0.0.1", 9092},
      {"", "Configurator_Admin_Ip", "::1", "::1", 0},
      {"", "CONFIGURATOR_ADMIN", "{ip: 10.0.0.9, port: 9093}", "10.0.0.9", 9093},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv local;
    if (c.variable) local.Set(c.variable, c.value);
    ASSERT_TRUE(LoadJSON(minimal + c.file + "}").Ok()) << c.file;
    EXPECT_EQ(record.Admin.Ip, c.ip) << c.file << " " << (c.variable ? c.variable : "");
    EXPECT_EQ(record.Admin.Port, c.port) << c.file << " " << (c.variable ? c.variable : "");
  }
}

TEST_F(ConfigRecordTest, KeysInAnyLetterCase) {
  for (const char* text : {
           R"({"server": {"ip": "a", "port": 1}, "grpc": {"ip": "b", "port": 2},
               "websocket": {"pingtimeout": 5}})",
           R"({"SERVER": {"IP": "a", "PORT": 1}, "GRPC": {"IP": "b", "PORT": 2},
               "WEBSOCKET": {"PINGTIMEOUT": 5}})",
       }) {
    ASSERT_TRUE(LoadJSON(text).Ok()) << text;
    EXPECT_EQ(record.Server.Ip, "a");
    EXPECT_EQ(record.Server.Port, 1);
    EXPECT_EQ(record.GRpc.ServerConfig.Ip, "b");
    EXPECT_EQ(record.GRpc.ServerConfig.Port, 2);
    EXPECT_EQ(record.Websocket.PingTimeout, 5);
  }
}

TEST_F(ConfigRecordTest, FileValuesThatFail) {
  struct Case {
    const char* text;
    const char* error;  // empty: any error
  };
  const Case cases[] = {
      {R"({"server": {"Ip": "a"}, "gRpc": {"Ip": "b", "Port": 2}})", "Port is required, but blank"},
      {R"({"server": {"Ip": "a", "Port": 0}, "gRpc": {"Ip": "b", "Port": 2}})",
       "Port is required, but blank"},
      {R"({"server": {"Ip": "a", "Port": 1}, "gRpc": {"Ip": "b"}})", "Port is required, but blank"},
      {R"({"server": {"Ip": "a", "Port": 1},
           "gRpc": {"ServerConfig": {"Ip": "b", "Port": 2}}})",
       "Ip is required, but blank"},
      {R"({"gRpc": {"Ip": "b", "Port": 2}})", "Ip is required, but blank"},
      {"{}", "Ip is required, but blank"},
      {R"({"server": {"Ip": "a", "Port": 65536}, "gRpc": {"Ip": "b", "Port": 2}})", ""},
      {R"({"server": {"Ip": "a", "Port": 1}, "gRpc": {"Ip": "b", "Port": 2},
           "websocket": {"PingTimeout": 300}})",
       ""},
      {R"({"server": {"Ip": "a", "Port": "8080"}, "gRpc": {"Ip": "b", "Port": 2}})", ""},
      {R"({"server": {"Ip": 5, "Port": 1}, "gRpc": {"Ip": "b", "Port": 2}})", ""},
      {R"({"server": {"Ip": "a", "Port": 1.5}, "gRpc": {"Ip": "b", "Port": 2}})", ""},
      {R"({"server": {"Ip": "a", "Port": 1, "Tls": "yes"}, "gRpc": {"Ip": "b", "Port": 2}})", ""},
      {R"({"server": [], "gRpc": {"Ip": "b", "Port": 2}})", ""},
      {R"({"server": {"Ip": "a", "Port": 1}, "gRpc": {"Ip": "b", "Port": 2})", ""},
  };
  for (const Case& c : cases) {
    errors::Error err = LoadJSON(c.text);
    ASSERT_FALSE(err.Ok()) << c.text;
    if (*c.error) {
      EXPECT_EQ(err.Text(), c.error) << c.text;
    }
  }
}

TEST_F(ConfigRecordTest, ZeroTimeoutsTakeTheirDefaults) {
  ASSERT_TRUE(LoadJSON(R"({"server": {"Ip": "a", "Port": 1}, "gRpc": {"Ip": "b", "Port": 2},
      "websocket": {"PongTimeout": 0, "PingTimeout": 0, "Extra": 1}, "other": {}})")
                  .Ok());
  EXPECT_EQ(record.Websocket.PongTimeout, 60);
  EXPECT_EQ(record.Websocket.PingTimeout, 10);
}

TEST_F(ConfigRecordTest, VariablesOverrideTheFile) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"CONFIGURATOR_SERVER_IP", "8080", true},
      {"Configurator_Server_Port", "9000", true},
      {"CONFIGURATOR_SERVER_TLS", "yes", true},
      {"CONFIGURATOR_SERVER_TLS", "on", true},
      {"CONFIGURATOR_SERVER_TLS", "1", false},
      {"CONFIGURATOR_SERVER_PORT", "abc", false},
      {"CONFIGURATOR_SERVER_PORT", "65536", false},
      {"CONFIGURATOR_SERVER_PORT", "-1", false},
      {"CONFIGURATOR_SERVER_IP", "~", false},
      {"CONFIGURATOR_GRPC_SERVERCONFIG_PORT", "7", true},
      {"Configurator_GRpc_ServerConfig_Ip", "grpc-host", true},
      {"CONFIGURATOR_WEBSOCKET_PINGTIMEOUT", "0x10", true},
      {"CONFIGURATOR_WEBSOCKET_PINGTIMEOUT", "256", false},
      {"CONFIGURATOR_WEBSOCKET", "{maxmessagesize: 2048, usebinarymessage: Y}", true},
      {"CONFIGURATOR_GRPC", "{serverconfig: {port: 3}}", true},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv local;
    local.Set(c.name, c.value);
    errors::Error err = LoadJSON(kMinimal);
    EXPECT_EQ(err.Ok(), c.ok) << c.name << "=" << c.value << ": " << err.Text();
  }

  testenv::ScopedEnv local;
  local.Set("CONFIGURATOR_SERVER_IP", "8080");
  local.Set("CONFIGURATOR_SERVER_TLS", "yes");
  local.Set("CONFIGURATOR_WEBSOCKET", "{maxmessagesize: 2048, usebinarymessage: Y}");
  local.Set("CONFIGURATOR_GRPC", "{serverconfig: {port: 3}}");
  local.Set("Configurator_GRpc_ServerConfig_Ip", "grpc-host");
  ASSERT_TRUE(LoadJSON(kMinimal).Ok());
  EXPECT_EQ(record.Server.Ip, "8080");
  EXPECT_TRUE(record.Server.Tls);
  EXPECT_EQ(record.Websocket.MaxMessageSize, 2048);
  EXPECT_TRUE(record.Websocket.UseBinaryMessage);
  EXPECT_EQ(record.GRpc.ServerConfig.Port, 3);
  EXPECT_EQ(record.GRpc.ServerConfig.Ip, "grpc-host");
}

TEST_F(ConfigRecordTest, VariablesAloneWithoutAFile) {
  env.Set("CONFIGURATOR_SERVER", "{ip: 10.0.0.5, port: 9000}");
  env.Set("CONFIGURATOR_SERVER_PORT", "9001");
  ::testing::internal::CaptureStdout();
  errors::Error err = commons::config::Load(record, {dir.Path("config.json")});
  notices = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(notices, "Failed to find configuration " + dir.Path("config.json") + "\n");
  EXPECT_EQ(err.Text(), "Ip is required, but blank") << "the gRpc address is still missing";
  EXPECT_EQ(record.Server.Ip, "10.0.0.5");
  EXPECT_EQ(record.Server.Port, 9001);

  env.Set("CONFIGURATOR_GRPC_SERVERCONFIG_IP", "10.0.0.6");
  env.Set("CONFIGURATOR_GRPC_SERVERCONFIG_PORT", "50051");
  record = config::Config();
  ::testing::internal::CaptureStdout();
  err = commons::config::Load(record, {dir.Path("config.json")});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(record.GRpc.ServerConfig.Ip, "10.0.0.6");
  EXPECT_EQ(record.GRpc.ServerConfig.Port, 50051);
}

TEST_F(ConfigRecordTest, DrainTimeoutFromFileOrVariables) {
  struct Case {
    const char* shutdown;  // the "shutdown" member of the file, or none
    const char* variable;  // NAME=value, or none
    bool ok;
    int drainTimeout;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, 0},
      {R"({"DrainTimeout": 30})", nullptr, true, 30},
      {R"({"draintimeout": 255})", nullptr, true, 255},
      {R"({"DrainTimeout": 256})", nullptr, false, 0},
      {R"({"DrainTimeout": -1})", nullptr, false, 0},
      {R"({"DrainTimeout": 30})", "Configurator_Shutdown_DrainTimeout=5", true, 5},
      {nullptr, "CONFIGURATOR_SHUTDOWN_DRAINTIMEOUT=7", true, 7},
      {nullptr, "CONFIGURATOR_SHUTDOWN={draintimeout: 9}", true, 9},
      {nullptr, "CONFIGURATOR_SHUTDOWN_DRAINTIMEOUT=soon", false, 0},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv local;
    std::string label =
        std::string(c.shutdown ? c.shutdown : "-") + " " + (c.variable ? c.variable : "-");
    if (c.variable) {
      std::string assignment = c.variable;
      size_t eq = assignment.find('=');
      local.Set(assignment.substr(0, eq), assignment.substr(eq + 1));
    }
    std::string text = R"({"server": {"Ip": "a", "Port": 1}, "gRpc": {"Ip": "b", "Port": 2}})";
    if (c.shutdown) text.insert(text.size() - 1, std::string(R"(, "shutdown": )") + c.shutdown);
    errors::Error err = LoadJSON(text);
    EXPECT_EQ(err.Ok(), c.ok) << label << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(record.Shutdown.DrainTimeout, c.drainTimeout) << label;
    }
  }
}

// Zero counts as unset and takes the default; a negative value is left for the start-up check.
TEST_F(ConfigRecordTest, MaxForwardedBytesBesideTheAddress) {
  struct Case {
    const char* member;    // a member of the "gRpc" object, or none
    const char* variable;  // NAME=value, or none
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, nullptr, 4096},
      {R"("MaxForwardedBytes": 0)", nullptr, 4096},
      {R"("maxforwardedbytes": 100)", nullptr, 100},
      {R"("MaxForwardedBytes": 65536)", nullptr, 65536},
      {R"("MaxForwardedBytes": -1)", nullptr, -1},
      {R"("MaxForwardedBytes": 100)", "CONFIGURATOR_GRPC_MAXFORWARDEDBYTES=8000", 8000},
      {nullptr, "Configurator_GRpc_MaxForwardedBytes=0", 4096},
      {nullptr, "CONFIGURATOR_GRPC={ip: b, port: 2, maxforwardedbytes: 512}", 512},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv local;
    std::string label =
        std::string(c.member ? c.member : "-") + " " + (c.variable ? c.variable : "-");
    if (c.variable) {
      std::string assignment = c.variable;
      size_t eq = assignment.find('=');
      local.Set(assignment.substr(0, eq), assignment.substr(eq + 1));
    }
    std::string grpc = R"("Ip": "b", "Port": 2)";
    if (c.member) grpc += std::string(", ") + c.member;
    errors::Error err = LoadJSON(R"({"server": {"Ip": "a", "Port": 1}, "gRpc": {)" + grpc + "}}");
    ASSERT_TRUE(err.Ok()) << label << ": " << err.Text();
    EXPECT_EQ(record.GRpc.MaxForwardedBytes, c.want) << label;
  }
}

// The process's own sections, each of its own: from the file, from either variable name and
// from a variable holding the section. A negative value gets through to the start-up check.
TEST_F(ConfigRecordTest, ThreadsAndMemorySections) {
  struct Case {
    const char* sections;  // top-level members after the addresses, or none
    const char* variable;  // NAME=value, or none
    int64_t ioThreads;
    int64_t trimInterval;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, 0},
      {R"("threads": {"IoThreads": 3}, "memory": {"TrimInterval": 5})", nullptr, 3, 5},
      {R"("Threads": {"iothreads": -2}, "MEMORY": {"trimInterval": -1})", nullptr, -2, -1},
      {R"("threads": {"IoThreads": 3})", "Configurator_Threads_IoThreads=7", 7, 0},
      {nullptr, "CONFIGURATOR_THREADS_IOTHREADS=-1", -1, 0},
      {nullptr, "CONFIGURATOR_THREADS={iothreads: 2}", 2, 0},
      {nullptr, "Configurator_Memory_TrimInterval=4", 0, 4},
      {R"("memory": {"TrimInterval": 9})", "CONFIGURATOR_MEMORY_TRIMINTERVAL=2", 0, 2},
      {nullptr, "CONFIGURATOR_MEMORY={triminterval: 6}", 0, 6},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv local;
    std::string label =
        std::string(c.sections ? c.sections : "-") + " " + (c.variable ? c.variable : "-");
    if (c.variable) {
      std::string assignment = c.variable;
      size_t eq = assignment.find('=');
      local.Set(assignment.substr(0, eq), assignment.substr(eq + 1));
    }
    std::string text = R"({"server": {"Ip": "a", "Port": 1}, "gRpc": {"Ip": "b", "Port": 2}})";
    if (c.sections) text.insert(text.size() - 1, std::string(", ") + c.sections);
    errors::Error err = LoadJSON(text);
    ASSERT_TRUE(err.Ok()) << label << ": " << err.Text();
    EXPECT_EQ(record.Threads.IoThreads, c.ioThreads) << label;
    EXPECT_EQ(record.Memory.TrimInterval, c.trimInterval) << label;
  }
}

TEST_F(ConfigRecordTest, BackendCallSettingsBesideTheAddress) {
  ASSERT_TRUE(LoadJSON(kMinimal).Ok());
  const config::GRpcConfig& unset = record.GRpc;
  EXPECT_FALSE(unset.ForwardHeaders.has_value());
  EXPECT_FALSE(unset.ForwardClientInfo || unset.CancelOnDisconnect);
  EXPECT_EQ(unset.CallTimeout + unset.MaxInFlight, 0u);
  EXPECT_EQ(unset.TlsCaFile + unset.TlsCertFile + unset.TlsKeyFile + unset.TlsServerName, "");

  ASSERT_TRUE(LoadJSON(R"({"server": {"Ip": "a", "Port": 1}, "gRpc": {"Ip": "b", "Port": 2,
      "forwardheaders": ["Cookie", "Authorization"], "ForwardClientInfo": true,
      "CallTimeout": 255, "CancelOnDisconnect": true, "MaxInFlight": 100000,
      "TlsCaFile": "ca.pem", "TlsCertFile": "c.pem", "TlsKeyFile": "k.pem",
      "TlsServerName": "backend.internal"}})")
                  .Ok());
  const config::GRpcConfig& g = record.GRpc;
  EXPECT_EQ(g.ForwardHeaders, std::vector<std::string>({"Cookie", "Authorization"}));
  EXPECT_TRUE(g.ForwardClientInfo && g.CancelOnDisconnect);
  EXPECT_EQ(g.CallTimeout, 255);
  EXPECT_EQ(g.MaxInFlight, 100000u);
  EXPECT_EQ(std::vector<std::string>({g.TlsCaFile, g.TlsCertFile, g.TlsKeyFile, g.TlsServerName}),
            std::vector<std::string>({"ca.pem", "c.pem", "k.pem", "backend.internal"}));
  EXPECT_FALSE(LoadJSON(R"({"server": {"Ip": "a", "Port": 1},
      "gRpc": {"Ip": "b", "Port": 2, "CallTimeout": 256}})")
                   .Ok());

  env.Set("CONFIGURATOR_GRPC_FORWARDHEADERS", "[X-Real-IP]");
  env.Set("Configurator_GRpc_ForwardClientInfo", "yes");
  env.Set("CONFIGURATOR_GRPC_CALLTIMEOUT", "5");
  env.Set("CONFIGURATOR_GRPC_CANCELONDISCONNECT", "true");
  env.Set("CONFIGURATOR_GRPC_MAXINFLIGHT", "8");
  env.Set("CONFIGURATOR_GRPC_TLSCAFILE", "/etc/ca.pem");
  env.Set("CONFIGURATOR_GRPC_TLSCERTFILE", "/etc/c.pem");
  env.Set("CONFIGURATOR_GRPC_TLSKEYFILE", "/etc/k.pem");
  env.Set("CONFIGURATOR_GRPC_TLSSERVERNAME", "other");
  ASSERT_TRUE(LoadJSON(kMinimal).Ok());
  EXPECT_EQ(g.ForwardHeaders, std::vector<std::string>({"X-Real-IP"}));
  EXPECT_TRUE(g.ForwardClientInfo && g.CancelOnDisconnect);
  EXPECT_EQ(g.CallTimeout, 5);
  EXPECT_EQ(g.MaxInFlight, 8u);
  EXPECT_EQ(std::vector<std::string>({g.TlsCaFile, g.TlsCertFile, g.TlsKeyFile, g.TlsServerName}),
            std::vector<std::string>({"/etc/ca.pem", "/etc/c.pem", "/etc/k.pem", "other"}));
}

TEST_F(ConfigRecordTest, InitConfigLoadsOnce) {
  EXPECT_EQ(config::GetConfig().Server.Ip, "");
  std::string path = dir.Write("config.json", kMinimal);
  ASSERT_TRUE(config::InitConfig(path).Ok());
  EXPECT_EQ(config::GetConfig().Server.Port, 8080);
  dir.Write("config.json", R"({"server": {"Ip": "x", "Port": 1}})");
  EXPECT_TRUE(config::InitConfig(path).Ok());
  EXPECT_EQ(config::GetConfig().Server.Port, 8080) << "the second call loads nothing";
}

// The backend connection settings stand beside the embedded address in "gRpc"; blank or zero
// takes the default.
TEST_F(ConfigRecordTest, BackendConnectionSettings) {
  struct Case {
    const char* grpc;      // the "gRpc" object of config.json
    const char* variable;  // set to `value` when not empty
    const char* value;
    bool ok;
    uint32_t connections, idleClients;
  };
  const Case cases[] = {
      {R"({"Ip": "b", "Port": 1})", "", "", true, 4, 1},
      {R"({"Ip": "b", "Port": 1, "Connections": 0, "IdleClients": 0})", "", "", true, 4, 1},
      {R"({"Ip": "b", "Port": 1, "connections": 2, "IdleClients": 64})", "", "", true, 2, 64},
      {R"({"Ip": "b", "Port": 1, "Connections": 2})", "Configurator_GRpc_Connections", "8", true, 8,
       1},
      {R"({"Ip": "b", "Port": 1})", "CONFIGURATOR_GRPC_IDLECLIENTS", "16", true, 4, 16},
      {R"({"Ip": "b", "Port": 1})", "CONFIGURATOR_GRPC", "{ip: b, port: 1, connections: 1}", true,
       1, 1},
      {R"({"Ip": "b", "Port": 1})", "CONFIGURATOR_GRPC_CONNECTIONS", "-1", false, 0, 0},
      {R"({"Ip": "b", "Port": 1, "IdleClients": "many"})", "", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv local;
    if (*c.variable) local.Set(c.variable, c.value);
    std::string file = R"({"server": {"Ip": "a", "Port": 8080}, "gRpc": )";
    errors::Error err = LoadJSON(file + c.grpc + "}");
    EXPECT_EQ(err.Ok(), c.ok) << c.grpc << " " << c.variable << ": " << err.Text();
    if (!c.ok || !err.Ok()) continue;
    EXPECT_EQ(record.GRpc.Connections, c.connections) << c.grpc << " " << c.variable;
    EXPECT_EQ(record.GRpc.IdleClients, c.idleClients) << c.grpc << " " << c.variable;
  }
}

// Further backend addresses: a list in files, a YAML sequence in either variable; absent and an
// empty list differ in the record, both meaning Ip:Port alone.
TEST_F(ConfigRecordTest, BackendAddresses) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* addresses;  // the member of the "gRpc" object, or empty for none
    const char* variable;   // set to `value` when not empty
    const char* value;
    bool ok;
    List want;
  };
  const Case cases[] = {
      {"", "", "", true, std::nullopt},
      {R"("Addresses": [])", "", "", true, List(std::vector<std::string>{})},
      {R"("Addresses": null)", "", "", true, std::nullopt},
      {R"("addresses": ["h1:1", "[::1]:2"])", "", "", true, List({"h1:1", "[::1]:2"})},
      {"", "Configurator_GRpc_Addresses", "[h1:1, h2:2]", true, List({"h1:1", "h2:2"})},
      {R"("Addresses": ["file:1"])", "CONFIGURATOR_GRPC_ADDRESSES", "- env:1\n- '[::1]:2'", true,
       List({"env:1", "[::1]:2"})},
      {"", "CONFIGURATOR_GRPC", "{ip: b, port: 1, addresses: [s:3]}", true, List({"s:3"})},
      {R"("Addresses": "h1:1")", "", "", false, std::nullopt},
      {R"("Addresses": [1])", "", "", false, std::nullopt},
      {"", "CONFIGURATOR_GRPC_ADDRESSES", "{a: 1}", false, std::nullopt},
  };
  for (const Case& c : cases) {
    testenv::ScopedEnv local;
    if (*c.variable) local.Set(c.variable, c.value);
    std::string grpc =
        std::string(R"({"Ip": "b", "Port": 1)") + (*c.addresses ? ", " : "") + c.addresses + "}";
    errors::Error err =
        LoadJSON(std::string(R"({"server": {"Ip": "a", "Port": 8080}, "gRpc": )") + grpc + "}");
    EXPECT_EQ(err.Ok(), c.ok) << grpc << " " << c.variable << ": " << err.Text();
    if (!c.ok || !err.Ok()) continue;
    EXPECT_EQ(record.GRpc.Addresses, c.want) << grpc << " " << c.variable;
  }
}

}  // namespace
