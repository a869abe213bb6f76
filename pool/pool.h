// The pool of backend clients: lends a client to one call at a time and takes it back.
#pragma once

#include <cstdint>
#include <memory>

#include "errors/error.h"

namespace pool {

// Clients are opaque to the pool: it never looks into a `Client`, and a client's identity is its
// pointer.
// Safe for concurrent Get and Put from any thread; neither ever waits for another borrower.
template <class Client>
class Pool {
 public:
  virtual ~Pool() = default;
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The number of idle clients; 0 after Destroy.
  virtual int64_t Available() = 0;
  // The most clients kept idle; 0 after Destroy.
  virtual int64_t Capacity() = 0;
  // Closes the idle clients; lent ones are closed when handed back. Shutdown only: no Get or
  // Put may run at the same time.
  virtual void Destroy() = 0;
  // A client for one call: an idle one, else a new one; the error when none can be made.
  virtual errors::Result<std::shared_ptr<Client>> Get() = 0;
  // Hands back a client from Get; the borrower must not use it afterwards. Never fails.
  virtual void Put(std::shared_ptr<Client> client) = 0;
};

template <class Client>
using PoolPtr = std::unique_ptr<Pool<Client>>;

}  // namespace pool
