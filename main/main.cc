// The process entry: loads the configuration, assembles the service in a fixed order and serves.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/client.h"
#include "commons/config/configurator.h"
#include "config/config.h"
#include "http/listener.h"
#include "logging/log.h"
#include "main/banner.h"
#include "netio/io_pool.h"
#include "protocol/jsonrpc/jsonrpc.h"
#include "server/options.h"
#include "server/server.h"

namespace {

// Returns only with a filled record; any loader failure ends the process, and so does a backend
// address that is not "host:port".
config::Config& loadConfig() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir.clear();
  if (errors::Error err = config::InitConfig((dir / "config.json").string())) {
    logging::Print("Config error");
    std::exit(1);
  }
  if (errors::Error err = jsonrpc::BackendAddresses(config::GetConfig().GRpc).second) {
    logging::Print(err.Text());
    logging::Print("Config error");
    std::exit(1);
  }
  return config::GetConfig();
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
  errors::Error err = http::ListenAndServe(address, http::DefaultServeMux(), pool);
  logging::Print(err.Text());
  logging::Flush();
  // Connections may still run on the pool's threads: end at once, without destructors.
  std::_Exit(1);
}
