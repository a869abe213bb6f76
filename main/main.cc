// The process entry: loads the configuration, assembles the service in a fixed order and serves.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "admin/admin.h"
#include "backend/client.h"
#include "commons/config/configurator.h"
#include "config/config.h"
#include "drain/signal_drain.h"
#include "http/listener.h"
#include "logging/log.h"
#include "main/banner.h"
#include "main/settings_check.h"
#include "netio/io_pool.h"
#include "protocol/jsonrpc/call_settings.h"
#include "protocol/jsonrpc/jsonrpc.h"
#include "server/options.h"
#include "server/server.h"

namespace {

// Names the setting at fault and ends the process; returns only on success.
void exitOnConfigError(const errors::Error& err) {
  if (!err) return;
  logging::Print(err.Text());
  logging::Print("Config error");
  std::exit(1);
}

// Returns only with a filled record; any loader failure ends the process, and so does a setting
// the service cannot honour or a backend address that is not "host:port".
config::Config& loadConfig() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir.clear();
  if (errors::Error err = config::InitConfig((dir / "config.json").string())) {
    logging::Print("Config error");
    std::exit(1);
  }
  // Settings the loader accepts but the service cannot honour are named before anything starts.
  config::Config& cfg = config::GetConfig();
  exitOnConfigError(jsonrpc::LoadCallSettings(cfg.GRpc).second);
  exitOnConfigError(jsonrpc::BackendAddresses(cfg.GRpc).second);
  exitOnConfigError(kolvanta::CheckSettings(cfg));
  return cfg;
}

// Serves the admin routes on the I/O pool; a failure to listen ends the process like the main
// listener's does. Returns the readiness that a drain turns to "draining".
admin::ReadinessPtr startAdmin(const config::Config& cfg, netio::IoPool& pool) {
  // Checked at start-up already; the readiness connections are secured like the calls.
  jsonrpc::CallSettings settings = jsonrpc::LoadCallSettings(cfg.GRpc).first;
  admin::ReadinessPtr readiness =
      admin::NewBackendReadiness(jsonrpc::BackendAddresses(cfg.GRpc).first, settings.Security);
  std::string address = cfg.Admin.Ip + ":" + std::to_string(cfg.Admin.Port);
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
                           const config::ShutdownConfig& shutdown, admin::ReadinessPtr readiness) {
  drain::DrainSteps steps;
  steps.StopAccepting = [&listener, readiness = std::move(readiness)] {
    if (readiness) readiness->SetDraining();
    listener.Close();
  };
  steps.LetClientsGo = [&ws] { ws.Drain(); };
  steps.CloseRemaining = [&ws] { ws.CloseAll(); };
  steps.Remaining = [&ws] { return ws.ClientCount(); };
  return drain::New(pool.At(0), std::chrono::seconds(shutdown.DrainTimeout), std::move(steps));
}

}  // namespace

int main(int argc, char** argv) {
  commons::config::SetProgramPath(argc > 0 ? argv[0] : "");
  backend::InitRuntime();

  config::Config& cfg = loadConfig();
  std::string address = cfg.Server.Ip + ":" + std::to_string(cfg.Server.Port);
  bool useTLS = cfg.Server.Tls;

  server::Options options = server::NewOptions(cfg.Websocket);

  logging::PrintLine(kolvanta::Banner());

  // Lives until the process ends: nothing is torn down at exit.
  server::Server* ws = server::New(std::move(options)).release();
  ws->RegistProtocol("jsonrpc", jsonrpc::NewHandler());
  ws->OnConnection([](const server::ClientPtr& client) {
    logging::Print("Client have been connected");
    client->OnDisconnect([](const server::ClientPtr&) { logging::Print("Client have been disconnected"); });
  });
  http::DefaultServeMux().Handle("/ws", ws->HTTPHandler());

  logging::Printf("Address: %s, UseTLS: %s", address.c_str(), useTLS ? "true" : "false");

  netio::IoPool pool;
  pool.Start();
  admin::ReadinessPtr readiness;
  if (cfg.Admin.Port != 0) readiness = startAdmin(cfg, pool);
  http::Limits limits;
  limits.HeaderTimeout = std::chrono::seconds(cfg.Limits.HeaderTimeout);
  limits.MaxConnections = cfg.Limits.MaxConnections;
  auto [listener, err] = http::Listen(address, limits);
  drain::DrainPtr drainer;
  if (!err) {
    if (cfg.Shutdown.DrainTimeout > 0) {
      drainer = startDrain(*ws, *listener, pool, cfg.Shutdown, std::move(readiness));
    }
    err = listener->Serve(http::DefaultServeMux(), pool);
  }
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
