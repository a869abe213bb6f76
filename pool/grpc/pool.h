// The backend client pool: a bounded FIFO of idle clients, and a table that remembers the
// backend connection behind every client the pool made so it can close it with the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "errors/error.h"
#include "pool/pool.h"

namespace pool::grpc {

// A backend connection as the pool sees it: something it closes when it destroys a client.
class Connection {
 public:
  virtual ~Connection() = default;
  // Called once, by the pool, when the client made on this connection is destroyed.
  virtual errors::Error Close() = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Opens a new backend connection. Called on the borrower's thread, outside the pool's lock.
using ConnectionCreator = std::function<errors::Result<ConnectionPtr>()>;
// Wraps a backend connection into a client. Called on the borrower's thread, outside the lock.
using ClientCreator = std::function<errors::Result<Client>(ConnectionPtr)>;

// Makes a pool with `initCap` clients made at once, keeping at most `initCap` idle. `maxCap`
// is validated only. On a failure while making the first clients the partly filled pool is
// returned beside the error.
errors::Result<PoolPtr> New(int64_t initCap, int64_t maxCap, ClientCreator creator,
                            ConnectionCreator connectionCreator);

}  // namespace pool::grpc
