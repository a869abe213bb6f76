// The test backend's reports of its held calls ("holding", "cancelled", "answered"), asked of it
// directly over gRPC rather than through a gateway: the asking takes none of the gateway's places
// for calls and no turn of any of its clients, so a test can wait for a call to be under way
// whatever the gateway under test is doing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server_grpc.grpc.pb.h"

namespace testsupport {

class BackendReports {
 public:
  // The test backend on 127.0.0.1:`port`, without TLS.
  explicit BackendReports(int port);

  // The result of `report`, the tags it lists joined by ","; nullopt when the backend gives none
  // within a second.
  std::optional<std::string> Ask(const std::string& report);

  // True once `report` lists `tag`, asked every few milliseconds for at most `timeout`.
  bool WaitFor(const std::string& report, const std::string& tag,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  std::unique_ptr<KolvantaApiServer::Stub> stub_;
};

}  // namespace testsupport
