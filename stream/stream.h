// The "stream" protocol as the reading loop sees it: one message opens a backend stream whose
// results come back as envelopes of their own for as long as it lasts, so unlike the other
// protocols a message is not answered once. The loop hands each such message over and reads on;
// the streams write through the client's write path. This header is the whole of what the server
// knows of streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "netio/asio.h"
#include "protocol/handler.h"
#include "websocket/connection.h"

namespace stream {

// The protocol name of every stream envelope, both ways.
inline constexpr std::string_view kProtocol = "stream";

// The ends of the streams of a client that goes away: for a drain, and when its token runs out.
inline constexpr int32_t kUnavailable = 14;
inline constexpr std::string_view kDraining = "the gateway is draining";
inline constexpr int32_t kUnauthenticated = 16;
inline constexpr std::string_view kTokenExpired = "token expired";

// The client's one write path, as its streams write through it. On the client's executor only.
class Outlet {
 public:
  // Writes `envelope` as one data message, in turn with every other write of the client;
  // `written` runs on the executor once it has gone to the socket (true), or once the write has
  // failed (false: the client is being disconnected).
  virtual void Send(std::string envelope, std::function<void(bool written)> written) = 0;
  // After a result written from another thread went to the socket in part (the connection's
  // WriteShared): `written` runs as for Send, once the rest has gone or the write has failed.
  virtual void FinishSend(std::function<void(bool written)> written) = 0;

 protected:
  ~Outlet() = default;
};

// One client's streams. On the client's executor only.
class Streams {
 public:
  virtual ~Streams() = default;
  // A message of protocol "stream": its raw id (none for null) and its raw body. Opens, cancels
  // or refuses at once; never waits for the backend.
  virtual void Receive(const std::optional<std::string>& id, std::string_view body) = 0;
  // A message of protocol "stream" over the client's rate: answered with the refusal, never
  // handled.
  virtual void RateLimited(const std::optional<std::string>& id) = 0;
  // The client goes away: every open stream ends with the failed end of gRPC status `code` and
  // `message`, its backend call cancelled, and none opens any more.
  virtual void EndAll(int32_t code, std::string_view message) = 0;
  // The connection has ended: every backend call is cancelled at once and nothing more is
  // written.
  virtual void Disconnected() = 0;
  // Whether a stream is open, or the envelope that ends one not yet written.
  virtual bool Open() const = 0;
};

using StreamsPtr = std::shared_ptr<Streams>;

// Makes the streams of each client; one for the process, shared by every client.
class Service {
 public:
  virtual ~Service() = default;
  // The streams of the client `caller`, made at its first stream message on its executor
  // `executor`. They write through `outlet` while it lives, in text messages when `text`; while
  // streams are open, their results go straight from the backend's threads to `connection`
  // when its write side is free (none: always through `outlet`).
  virtual StreamsPtr Attach(const protocol::Caller& caller, std::weak_ptr<Outlet> outlet,
                            std::weak_ptr<websocket::Connection> connection,
                            netio::asio::any_io_executor executor, bool text) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace stream
