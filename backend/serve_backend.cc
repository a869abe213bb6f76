/*
 * Runs one gRPC server from builder to shutdown on the calling thread, which stays blocked in
 * Wait.
 */
#include "backend/serve_backend.h"

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>

namespace backend {

int ServeBackend(const std::string& host, int port,
                 const std::function<void(grpc::ServerBuilder&)>& registerServices,
                 const char* name, const char* readyFormat) {
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(host + ":" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &selected);
  registerServices(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // BuildAndStart fills in `selected`, so it is read only from here on; 0 means that no port was
  // bound.
  if (!server || selected == 0) {
    std::fprintf(stderr, "%s: cannot listen on port %d\n", name, port);
    return 1;
  }
  std::printf(readyFormat, selected);
  // Standard output to a pipe is buffered, and Wait would hold the line back.
  std::fflush(stdout);
  server->Wait();
  return 0;
}

}  // namespace backend
