/*
 * Records each client the pool has made and registered, in log and metrics.
 */
#include "logging/log.h"
#include "metrics/gateway.h"
#include "pool/grpc/grpc_pool.h"

namespace pool::grpc {

void ClientCreated() {
  logging::Print("Client of GRPC is created");
  metrics::PoolClientsCreated().Add();
}

}  // namespace pool::grpc
