// The real gateway binary in end-to-end tests: its config.json, starting it in a folder of the
// test's own, and asking it over a WebSocket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace testsupport {

// The "gRpc" members that call the backend at 127.0.0.1:`port`.
std::string LoopbackBackend(uint16_t port);

// A config.json that listens on `listenIp`:`port` and calls the backend `grpc` describes (the
// members of the "gRpc" section); `sections` are further top-level members, each after a comma.
std::string GatewayConfig(uint16_t port, const std::string& grpc, const std::string& sections = "",
                          const std::string& listenIp = "127.0.0.1");

// Writes `config` as config.json into `dir` and starts the gateway there, with the parent's
// environment less the configurator's variables, plus `env` ("NAME=value" each), and with
// `args` on its command line. A failure to start is a test failure and gives null.
std::unique_ptr<Process> LaunchGateway(const std::string& dir, const std::string& config,
                                       const std::vector<std::string>& env = {},
                                       const std::vector<std::string>& args = {});

// LaunchGateway, then its "Address: " line within 10 s; without it, a test failure that shows
// its stderr, and null.
std::unique_ptr<Process> StartGateway(const std::string& dir, const std::string& config,
                                      const std::vector<std::string>& env = {});

// A WebSocket client of the gateway on `port`. The address line comes just before listening
// starts, so the first dials may be early: 100 attempts 50 ms apart, then a test failure and null.
std::unique_ptr<WsClient> DialGateway(uint16_t port);

// The reply to `envelope`, which must come within 10 s; a test failure and "" when it does not.
std::string Ask(WsClient& client, const std::string& envelope);

}  // namespace testsupport
