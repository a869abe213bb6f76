/*
 * Writes a configuration, runs the gateway on it and talks to it as a client would. StartGateway
 * builds on LaunchGateway and returns once the address line is seen; DialGateway then covers the
 * gap until the port accepts, and Ask makes one exchange on the connection.
 */
#include "tests/support/gateway_process.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

using Millis = std::chrono::milliseconds;

}  // namespace

std::string LoopbackBackend(uint16_t port) {
  return R"("Ip":"127.0.0.1","Port":)" + std::to_string(port);
}

std::string GatewayConfig(uint16_t port, const std::string& grpc, const std::string& sections,
                          const std::string& listenIp) {
  // `grpc` goes inside its braces, while `sections` follows a closed object, so it must be empty
  // or begin with its own comma.
  return R"({"server":{"Ip":")" + listenIp + R"(","Port":)" + std::to_string(port) +
         R"(},"gRpc":{)" + grpc + "}" + sections + "}";
}

std::unique_ptr<Process> LaunchGateway(const std::string& dir, const std::string& config,
                                       const std::vector<std::string>& env,
                                       const std::vector<std::string>& args) {
  // The temporary stream closes here, so the whole file is written before the gateway starts.
  std::ofstream(dir + "/config.json", std::ios::binary) << config;
  ProcessOptions options;
  options.program = KOLVANTA_BINARY;
  options.args = args;
  options.env = Environment({"CONFIGURATOR", "CONFIGOR_"}, env);
  options.workingDir = dir;
  auto [process, err] = Process::Start(options);
  // EXPECT does not leave the function: after a failed start the null pointer is what gets
  // returned.
  EXPECT_FALSE(err) << err.Text();
  // A structured binding is not moved from implicitly on return, hence the std::move.
  return std::move(process);
}

std::unique_ptr<Process> StartGateway(const std::string& dir, const std::string& config,
                                      const std::vector<std::string>& env) {
  std::unique_ptr<Process> gateway = LaunchGateway(dir, config, env);
  if (!gateway) return nullptr;
  if (!gateway->WaitForLine(Stream::Stderr, "Address: ", Millis(10000))) {
    ADD_FAILURE() << "no address line from the gateway:\n" << gateway->Output(Stream::Stderr);
    // Returning here destroys `gateway`, which stops the child.
    return nullptr;
  }
  return gateway;
}

std::unique_ptr<WsClient> DialGateway(uint16_t port) {
  errors::Error last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto [client, err] = WsClient::Dial(port);
    if (!err) return std::move(client);
    last = err;
    std::this_thread::sleep_for(Millis(50));
  }
  ADD_FAILURE() << "no connection to the gateway: " << last.Text();
  return nullptr;
}

std::string Ask(WsClient& client, const std::string& envelope) {
  // Send gives an error that is false on success.
  EXPECT_FALSE(client.Send(envelope));
  WsRead read = client.Read(Millis(10000));
  EXPECT_TRUE(read.Message) << "no reply to " << envelope << ": " << read.Error;
  return read.Message ? read.Message->Payload : std::string();
}

}  // namespace testsupport
