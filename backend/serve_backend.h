// The skeleton of a small backend process (the demo backend, the test backend): a gRPC server on
// one loopback port that says which port it took on standard output, then serves until it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace grpc {
class ServerBuilder;
class ServerCredentials;
}  // namespace grpc

namespace backend {

// Listens on `host`:`port` (0 picks a free port) with the services `registerServices` adds,
// prints `readyFormat` (one %d, the port taken) and serves until the server ends. Returns the
// process's exit status: 1, with "<name>: cannot listen on port N" on standard error, when it
// cannot listen. Plain text unless `credentials` are given.
int ServeBackend(const std::string& host, int port,
                 const std::function<void(grpc::ServerBuilder&)>& registerServices,
                 const char* name, const char* readyFormat,
                 std::shared_ptr<grpc::ServerCredentials> credentials = nullptr);

}  // namespace backend
