// The backend client pool: a bounded FIFO of idle clients, and the backend connection behind
// every client it made, closed with the client. Typed by its clients and their connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "errors/error.h"
#include "pool/grpc/connection.h"
#include "pool/grpc/grpc_pool.h"
#include "pool/pool.h"

namespace pool::grpc {

// Makes a pool with `initCap` clients made at once, keeping at most `initCap` idle. `maxCap`
// is validated only. On a failure while making the first clients the partly filled pool is
// returned beside the error.
template <class Client, BackendConnection C>
errors::Result<PoolPtr<Client>> New(int64_t initCap, int64_t maxCap,
                                    ClientCreator<Client, C> creator,
                                    ConnectionCreator<C> connectionCreator) {
  if (initCap < 0 || maxCap < 1 || initCap > maxCap) {
    return {nullptr, errors::New("invalid capacity settings")};
  }
  if (!creator) return {nullptr, errors::New("invalid ClientCreator settings")};
  if (!connectionCreator) return {nullptr, errors::New("invalid ConnectionCreator settings")};
  auto p = std::make_unique<grpcPool<Client, C>>(initCap, std::move(creator),
                                                 std::move(connectionCreator));
  errors::Error err = p->Fill();
  return {std::move(p), std::move(err)};
}

// The same for creators given as plain functions or lambdas: the types they return name the
// pool's client and connection types.
template <class MakeClient, class MakeConnection>
auto New(int64_t initCap, int64_t maxCap, MakeClient creator, MakeConnection connectionCreator) {
  return New(initCap, maxCap, std::function(std::move(creator)),
             std::function(std::move(connectionCreator)));
}

}  // namespace pool::grpc
