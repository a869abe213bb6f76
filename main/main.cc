// The process entry: loads the configuration, assembles the service in a fixed order and serves.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "admin/admin.h"
#include "backend/client.h"
#include "backend/completion_queues.h"
#include "commons/config/configurator.h"
#include "config/config.h"
#include "drain/signal_drain.h"
#include "http/listener.h"
#include "logging/log.h"
#include "main/authentication.h"
#include "main/banner.h"
#include "main/command_line.h"
#include "main/config_check.h"
#include "main/key_rotation.h"
#include "main/settings.h"
#include "main/token_refresh.h"
#include "memory/return_freed.h"
#include "memory/trimmer.h"
#include "netio/io_pool.h"
#include "protocol/jsonrpc/jsonrpc.h"
#include "server/options.h"
#include "server/server.h"
#include "stream/service.h"

namespace {

// config.json of the working directory; relative to it when the directory cannot be named.
std::string ConfigPath() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir.clear();
  return (dir / "config.json").string();
}

// Returns only with a filled record and its typed settings. A loader failure ends the process
// with "Config error" alone; a setting the service cannot honour is first named in a line.
kolvanta::Settings loadConfig() {
  if (errors::Error err = config::InitConfig(ConfigPath())) {
    logging::Print("Config error");
    std::exit(1);
  }
  auto [settings, faults] = kolvanta::LoadSettings(config::GetConfig());
  if (!faults.empty()) {
    for (const errors::Error& fault : faults) logging::Print(fault.Text());
    logging::Print("Config error");
    std::exit(1);
  }
  return std::move(settings);
}

// The answer to any command line but none; its exit status.
int runCommand(kolvanta::Command command) {
  switch (command) {
    case kolvanta::Command::CheckConfig:
      return kolvanta::CheckConfig(ConfigPath());
    case kolvanta::Command::Version:
      std::fputs((kolvanta::VersionLine() + "\n").c_str(), stdout);
      return 0;
    case kolvanta::Command::Help:
      std::fputs(kolvanta::Usage().c_str(), stdout);
      return 0;
    default:
      std::fputs(kolvanta::Usage().c_str(), stderr);
      return 2;
  }
}

// The server's options from the "websocket" section, with the checks of the handshake and the
// limits of a client that the start-up step made of the other settings.
server::Options serverOptions(const config::WebsocketConfig& websocket,
                              kolvanta::Settings& settings) {
  server::Options options = server::NewOptions(websocket, std::move(settings.Origins));
  if (settings.Hosts) {
    options.OnCheckHost = [hosts = std::move(*settings.Hosts)](const http::Request& request) {
      return hosts.Check(request);
    };
  }
  options.MessageRate = settings.MessageRate;
  options.ConnectionsPerAddress = settings.ConnectionsPerAddress;
  options.Proxies = std::move(settings.Proxies);
  if (settings.Auth) options.OnAuthenticate = kolvanta::AuthenticateHook(settings.Auth);
  return options;
}

// Serves the admin routes on the I/O pool; a failure to listen ends the process like the main
// listener's does. Returns the readiness that a drain turns to "draining".
admin::ReadinessPtr startAdmin(const kolvanta::Settings& settings, netio::IoPool& pool) {
  // The readiness connections are secured like the calls.
  admin::ReadinessPtr readiness =
      admin::NewBackendReadiness(settings.BackendAddresses, settings.Calls.Security);
  const std::string& address = settings.AdminAddress;
  if (errors::Error err = admin::Start(address, pool, readiness)) {
    logging::Print(err.Text());
    logging::Flush();
    std::_Exit(1);
  }
  logging::Printf("Admin address: %s", address.c_str());
  return readiness;
}

// SIGTERM and SIGINT drain the service instead of ending it; they are handled on an I/O thread.
// `readiness` is null without an admin listener.
drain::DrainPtr startDrain(server::Server& ws, http::Listener& listener, netio::IoPool& pool,
                           std::chrono::seconds timeout, admin::ReadinessPtr readiness) {
  drain::DrainSteps steps;
  steps.StopAccepting = [&listener, readiness = std::move(readiness)] {
    if (readiness) readiness->SetDraining();
    listener.Close();
  };
  steps.LetClientsGo = [&ws] { ws.Drain(); };
  steps.CloseRemaining = [&ws] { ws.CloseAll(); };
  steps.Remaining = [&ws] { return ws.ClientCount(); };
  return drain::New(pool.At(0), timeout, std::move(steps));
}

// Looks at the number of clients every `interval` and returns freed memory after a large fall.
memory::TrimmerPtr startTrimmer(server::Server& ws, std::chrono::seconds interval) {
  memory::TrimmerOptions options;
  options.Interval = interval;
  options.Clients = [&ws] { return ws.ClientCount(); };
  options.Return = memory::ReturnFreedMemory;
  return std::make_unique<memory::Trimmer>(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  commons::config::SetProgramPath(argc > 0 ? argv[0] : "");
  if (kolvanta::Command command = kolvanta::ParseCommandLine(argc, argv);
      command != kolvanta::Command::Serve) {
    return runCommand(command);
  }
  backend::InitRuntime();

  kolvanta::Settings settings = loadConfig();
  config::Config& cfg = config::GetConfig();
  std::string address = cfg.Server.Ip + ":" + std::to_string(cfg.Server.Port);
  bool useTLS = cfg.Server.Tls;

  server::Options options = serverOptions(cfg.Websocket, settings);

  logging::PrintLine(kolvanta::Banner());

  protocol::HandlerPtr calls = jsonrpc::NewHandler(settings.Calls, settings.BackendAddresses);
  if (settings.Streams) {
    const int connections = static_cast<int>(std::min<uint32_t>(cfg.GRpc.Connections, INT32_MAX));
    options.Streams = stream::NewService(calls, settings.Calls, settings.BackendAddresses,
                                         connections, *settings.Streams);
  }
  // Lives until the process ends: nothing is torn down at exit.
  server::Server* ws = server::New(std::move(options)).release();
  ws->RegistProtocol("jsonrpc", std::move(calls));
  if (settings.Auth)
    ws->RegistProtocol("auth", kolvanta::NewTokenRefreshHandler(settings.Auth, *ws));
  ws->OnConnection([](const server::ClientPtr& client) {
    logging::Print("Client have been connected");
    client->OnDisconnect(
        [](const server::ClientPtr&) { logging::Print("Client have been disconnected"); });
  });
  http::DefaultServeMux().Handle("/ws", ws->HTTPHandler());

  logging::Printf("Address: %s, UseTLS: %s", address.c_str(), useTLS ? "true" : "false");

  netio::IoPool pool(settings.IoThreads);
  // As many threads finishing backend calls as there are I/O threads starting them.
  backend::SetCallQueueThreads(static_cast<unsigned>(pool.Size()));
  if (settings.Streams) {
    const unsigned queues = settings.Streams->QueueThreads;
    backend::SetStreamQueues(queues > 0 ? queues : static_cast<unsigned>((pool.Size() + 3) / 4));
  }
  pool.Start();
  admin::ReadinessPtr readiness;
  if (!settings.AdminAddress.empty()) readiness = startAdmin(settings, pool);
  if (settings.Auth) kolvanta::RotateKeysOnHangUp(pool.At(0), settings.Auth);
  memory::TrimmerPtr trimmer;
  if (settings.TrimInterval.count() > 0) trimmer = startTrimmer(*ws, settings.TrimInterval);
  auto [listener, err] = http::Listen(address, settings.Limits);
  drain::DrainPtr drainer;
  if (!err) {
    if (settings.DrainTimeout.count() > 0) {
      drainer = startDrain(*ws, *listener, pool, settings.DrainTimeout, std::move(readiness));
    }
    err = listener->Serve(http::DefaultServeMux(), pool);
  }
  // Serving is over, for a drain or a failure: nothing is left to look after.
  trimmer.reset();
  // Connections may still run on the pool's threads: end at once, without destructors.
  if (drainer && drainer->Started()) {
    drainer->Wait();
    logging::Flush();
    std::_Exit(0);
  }
  logging::Print(err.Text());
  logging::Flush();
  std::_Exit(1);
}
