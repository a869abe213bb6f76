// The skeleton of a small backend process (the demo backend, the test backend): a gRPC server on
// one loopback port that says which port it took on standard output, then serves until it ends.
#pragma once

#include <functional>
#include <string>

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace backend {

// Listens on `host`:`port` (0 picks a free port) with the services `registerServices` adds,
// prints `readyFormat` (one %d, the port taken) and serves until the server ends. Returns the
// process's exit status: 1, with "<name>: cannot listen on port N" on standard error, when it
// cannot listen.
int ServeBackend(const std::string& host, int port,
                 const std::function<void(grpc::ServerBuilder&)>& registerServices,
                 const char* name, const char* readyFormat);

}  // namespace backend
