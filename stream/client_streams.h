// One client's streams: the open ones by the compact text of their ids, each with its backend
// call, on the client's executor. Internal to stream/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/connection.h"
#include "backend/status.h"
#include "backend/stream_call.h"
#include "protocol/error_reply.h"
#include "protocol/handler.h"
#include "protocol/jsonrpc/call_settings.h"
#include "stream/service.h"
#include "stream/stream.h"

namespace stream {

// Starts one backend stream (backend::StartStream on the service's connection; tests put a
// backend of their own here).
using Starter = std::function<std::shared_ptr<backend::StreamCall>(
    const backend::CallOptions& options, ServerInput input,
    std::shared_ptr<backend::StreamReceiver> receiver)>;

// What every client's streams share, kept by the service.
struct Shared {
  Starter start;
  jsonrpc::CallSettings calls;
  Settings settings;
};

class ClientStreams final : public Streams, public std::enable_shared_from_this<ClientStreams> {
 public:
  ClientStreams(const Shared& shared, protocol::ClientStatePtr metadata,
                std::weak_ptr<Outlet> outlet, std::weak_ptr<websocket::Connection> connection,
                netio::asio::any_io_executor executor, bool text);

  void Receive(const std::optional<std::string>& id, std::string_view body) override;
  void RateLimited(const std::optional<std::string>& id) override;
  void EndAll(int32_t code, std::string_view message) override;
  void Disconnected() override;
  bool Open() const override { return !streams_.empty(); }

  struct OpenStream;

  // On the executor, from the backend call of `stream`: a result's envelope to write, or the
  // rest of one written in part elsewhere to wait for.
  void Deliver(const std::shared_ptr<OpenStream>& stream, std::string envelope);
  void DeliverRest(const std::shared_ptr<OpenStream>& stream);
  void Finished(const std::shared_ptr<OpenStream>& stream, const backend::Status& status);

 private:
  void open(std::string key, const std::optional<std::string>& id, std::string_view body);
  void cancel(const std::string& key);
  void shareWrites(bool on);
  // Decides the end of `stream`, counted under `code`: nothing of it is written after.
  void end(OpenStream& stream, int32_t code);
  // Writes the envelope that ends `stream`; its id is free again once it is written.
  void sendEnd(const std::shared_ptr<OpenStream>& stream, std::optional<protocol::Error> failure);
  void sendError(const std::optional<std::string>& id, protocol::Error error,
                 std::function<void(bool)> written = nullptr);
  void send(const std::optional<std::string>& id, std::optional<protocol::Error> error,
            std::string body, std::function<void(bool)> written);

  const Shared& shared_;
  const protocol::ClientStatePtr metadata_;
  const std::weak_ptr<Outlet> outlet_;
  const std::weak_ptr<websocket::Connection> connection_;
  const netio::asio::any_io_executor executor_;
  const bool text_;
  std::unordered_map<std::string, std::shared_ptr<OpenStream>> streams_;
  // Streams whose end is not decided yet; those the limit counts.
  int64_t live_ = 0;
  // Set by EndAll: the refusal of every stream opened from then on.
  std::optional<protocol::Error> goingAway_;
  bool gone_ = false;
};

}  // namespace stream
