// The process entry: loads the configuration, assembles the service in a fixed order and serves.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "commons/config/configurator.h"
#include "config/config.h"
#include "http/server.h"
#include "logging/log.h"
#include "main/banner.h"
#include "netio/io_pool.h"

namespace {

// Returns only with a filled record; any loader failure ends the process.
config::Config& loadConfig() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir.clear();
  if (errors::Error err = config::InitConfig((dir / "config.json").string())) {
    logging::Print("Config error");
    std::exit(1);
  }
  return config::GetConfig();
}

}  // namespace

int main(int argc, char** argv) {
  commons::config::SetProgramPath(argc > 0 ? argv[0] : "");
  // The gRPC client's start-up (deadlock detection mode) goes here, before any other thread.

  config::Config& cfg = loadConfig();
  std::string address = cfg.Server.Ip + ":" + std::to_string(cfg.Server.Port);
  bool useTLS = cfg.Server.Tls;

  // Here: the server options from cfg.Websocket.

  logging::PrintLine(kolvanta::Banner());

  // Here, in this order: the WebSocket server with those options; the relay handler, registered
  // under "jsonrpc"; the connection listener; the server's HTTP handler on "/ws" of
  // http::DefaultServeMux().

  logging::Printf("Address: %s, UseTLS: %s", address.c_str(), useTLS ? "true" : "false");

  netio::IoPool pool;
  pool.Start();
  errors::Error err = http::ListenAndServe(address, http::DefaultServeMux(), pool);
  logging::Print(err.Text());
  // Connections may still run on the pool's threads: end at once, without destructors.
  std::_Exit(1);
}
