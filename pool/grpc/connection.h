// The backend connection as the pool sees it, and the two callbacks the pool makes its
// connections and clients with. Both callbacks are typed: a client creator is handed the very
// connection type its connection creator makes, so neither has to look behind a base class.
#pragma once

#include <concepts>
#include <functional>
#include <memory>

#include "errors/error.h"

namespace pool::grpc {

// Something the pool closes when it destroys the client made on it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Called once, by the pool, when the client made on this connection is destroyed.
  virtual errors::Error Close() = 0;
};

// A connection type the pool can hold.
template <class C>
concept BackendConnection = std::derived_from<C, Connection>;

// Opens a new backend connection. Called on the borrower's thread, outside the pool's lock.
template <BackendConnection C>
using ConnectionCreator = std::function<errors::Result<std::shared_ptr<C>>()>;

// Wraps a backend connection into a client. Called on the borrower's thread, outside the lock.
template <class Client, BackendConnection C>
using ClientCreator = std::function<errors::Result<std::shared_ptr<Client>>(std::shared_ptr<C>)>;

}  // namespace pool::grpc
