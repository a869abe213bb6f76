// A small HTTP/1.1 server: a bound socket that serves each accepted TCP connection on one
// coroutine of a fixed pool of I/O threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "errors/error.h"
#include "http/limits.h"
#include "http/serve_mux.h"
#include "netio/io_pool.h"

namespace http {

// A bound listening socket. Listen, learn the port, then Serve.
class Listener {
 public:
  virtual ~Listener() = default;
  // The bound port (useful with port 0).
  virtual uint16_t Port() const = 0;
  // Accepts and serves connections on `pool` until accepting fails for good; returns that
  // failure ("http: Server closed" after Close). Failures that pass (out of descriptors or
  // memory, an aborted connection) are retried after a pause that grows from 5 ms to 1 s; only
  // the first of a shortage is logged, and a shortage ends once accepting has gone 2 s without a
  // failure. Connections already served go on meanwhile. Blocks the calling thread; `pool` must
  // be started and `mux` must outlive every connection.
  virtual errors::Error Serve(ServeMux& mux, netio::IoPool& pool) = 0;
  // Stops accepting; Serve returns. Connections already served go on.
  virtual void Close() = 0;
};

// Listens on "HOST:PORT" as given: an IPv6 address must be in brackets; an empty host means every
// address; a host name is resolved and its first address that binds is used. Failures read like
// "listen tcp 127.0.0.1:8080: bind: address already in use". `limits` apply to every
// connection the listener accepts.
errors::Result<std::unique_ptr<Listener>> Listen(const std::string& address,
                                                 const Limits& limits = {});

// Listen, then Serve; returns only with the failure that ended serving. For tests: the gateway
// listens and serves in two steps.
errors::Error ListenAndServe(const std::string& address, ServeMux& mux, netio::IoPool& pool,
                             const Limits& limits = {});

}  // namespace http
