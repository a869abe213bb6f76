#include "stream/client_streams.h"

#include <utility>
#include <vector>

#include "backend/client.h"
#include "json/json.h"
#include "logging/log.h"
#include "metrics/gateway.h"
#include "protocol/jsonrpc/backend_call.h"
#include "server/envelope.h"

namespace stream {
namespace {

namespace asio = netio::asio;

// gRPC's status codes that the ends are counted under.
constexpr int32_t kOK = 0;
constexpr int32_t kCanceled = 1;
constexpr int32_t kResourceExhausted = 8;

constexpr protocol::ErrorCode kInvalidRequest = -32600;

constexpr std::string_view kTooMany = "too many open streams";
constexpr std::string_view kDone = R"({"done":true})";

// The compact text of a raw id, "null" for none; with `text` invalid UTF-8 is replaced, as a
// text message needs. Empty when the id is not one JSON value, which a raw id read from an
// envelope always is.
std::string CompactID(const std::optional<std::string>& id, bool text) {
  if (!id) return "null";
  std::string out;
  if (json::AppendCompact(out, *id, text ? json::InvalidUTF8::Replace : json::InvalidUTF8::Copy)) {
    return {};
  }
  return out;
}

// {"cancel":true}, its key as the envelope reads keys: as written, else without regard to case.
bool IsCancel(std::string_view body) {
  auto [doc, err] = json::Document::Parse(body);
  if (err) return false;
  bool cancel = false;
  doc.Root().ForEachMember([&](std::string_view key, const json::Value& value) {
    if (key != "cancel" && !json::EqualFoldASCII(key, "cancel")) return;
    auto [flag, notBool] = value.Bool();
    cancel = !notBool && flag;
  });
  return cancel;
}

protocol::Error Failed(int32_t code, std::string_view message) {
  return jsonrpc::Failure(backend::Status{code, std::string(message), {}});
}

}  // namespace

// The executor's own record of one stream; its backend call holds it until the call has ended.
struct ClientStreams::OpenStream final : backend::StreamReceiver,
                                         std::enable_shared_from_this<OpenStream> {
  OpenStream(std::weak_ptr<ClientStreams> streams, std::weak_ptr<websocket::Connection> to,
             asio::any_io_executor on, std::string k, std::optional<std::string> raw,
             std::string prefix, int64_t type)
      : owner(std::move(streams)),
        connection(std::move(to)),
        executor(std::move(on)),
        key(std::move(k)),
        id(std::move(raw)),
        resultPrefix(std::move(prefix)),
        messageType(type) {}

  // A queue thread. The result goes to the socket from here when the connection's write side is
  // free, so that it costs the executor nothing; else it is handed to the executor.
  bool Received(std::string result) override {
    std::string envelope = resultPrefix;
    json::AppendString(envelope, result);
    envelope += "}}";
    if (std::shared_ptr<websocket::Connection> to = connection.lock()) {
      switch (to->WriteShared(messageType, envelope, ended)) {
        case websocket::LentWrite::Whole:
          metrics::StreamMessages().Add();
          return true;
        case websocket::LentWrite::Rest:
          asio::post(executor, [self = shared_from_this()] {
            if (std::shared_ptr<ClientStreams> streams = self->owner.lock()) {
              return streams->DeliverRest(self);
            }
            self->LetGo();
          });
          return false;
        case websocket::LentWrite::NotLent:
          break;
      }
    }
    asio::post(executor, [self = shared_from_this(), envelope = std::move(envelope)]() mutable {
      if (std::shared_ptr<ClientStreams> streams = self->owner.lock()) {
        streams->Deliver(self, std::move(envelope));
        return;
      }
      self->LetGo();
    });
    return false;
  }

  // Executor: a result that goes nowhere. The call is asked for the next only so that, cancelled
  // already, it gets to its end.
  void LetGo() {
    call->Cancel();
    call->Next();
  }

  void Ended(backend::Status status) override {
    asio::post(executor, [self = shared_from_this(), status = std::move(status)] {
      if (std::shared_ptr<ClientStreams> streams = self->owner.lock()) {
        streams->Finished(self, status);
      }
    });
  }

  const std::weak_ptr<ClientStreams> owner;
  // Where results are written from the queue threads; none in tests of the streams alone.
  const std::weak_ptr<websocket::Connection> connection;
  const asio::any_io_executor executor;
  const std::string key;
  const std::optional<std::string> id;
  // A result's envelope up to the result's string: every result of the stream begins so.
  const std::string resultPrefix;
  const int64_t messageType;
  // Executor only from here on; the call is set before anything of it can be posted back.
  std::shared_ptr<backend::StreamCall> call;
  // Its end is decided: nothing more of it is written. Set on the executor, and looked at by a
  // write from a queue thread once that holds the write side (see WriteShared).
  std::atomic<bool> ended{false};
  // The client asked for the end: the backend's Canceled is the OK end then.
  bool cancelled = false;
};

ClientStreams::ClientStreams(const Shared& shared, protocol::ClientStatePtr metadata,
                             std::weak_ptr<Outlet> outlet,
                             std::weak_ptr<websocket::Connection> connection,
                             asio::any_io_executor executor, bool text)
    : shared_(shared),
      metadata_(std::move(metadata)),
      outlet_(std::move(outlet)),
      connection_(std::move(connection)),
      executor_(std::move(executor)),
      text_(text) {}

void ClientStreams::Receive(const std::optional<std::string>& id, std::string_view body) {
  if (gone_) return;
  std::string key = CompactID(id, false);
  if (IsCancel(body)) return cancel(key);
  open(std::move(key), id, body);
}

void ClientStreams::open(std::string key, const std::optional<std::string>& id,
                         std::string_view body) {
  if (goingAway_) return sendError(id, *goingAway_);
  ServerInput input;
  if (std::optional<protocol::Error> refused = jsonrpc::BackendInput(body, shared_.calls, input)) {
    return sendError(id, std::move(*refused));
  }
  if (streams_.count(key) != 0) {
    return sendError(id, protocol::Error{kInvalidRequest, "stream id already open", std::nullopt});
  }
  if (live_ >= shared_.settings.MaxPerClient) {
    metrics::Streams(kResourceExhausted).Add();
    return sendError(id, Failed(kResourceExhausted, kTooMany));
  }
  std::string prefix = R"({"protocol":"stream","id":)";
  prefix += CompactID(id, text_);
  prefix += R"(,"body":{"result":)";
  auto stream = std::make_shared<OpenStream>(
      weak_from_this(), connection_, executor_, key, id, std::move(prefix),
      text_ ? websocket::TextMessage : websocket::BinaryMessage);
  streams_.emplace(std::move(key), stream);
  if (streams_.size() == 1) shareWrites(true);
  ++live_;
  metrics::StreamsOpen().Add();
  backend::CallOptions options;
  options.Timeout = shared_.settings.Timeout;
  options.Headers = jsonrpc::ClientMetadata(metadata_.get());
  stream->call = shared_.start(options, std::move(input), stream);
}

void ClientStreams::cancel(const std::string& key) {
  auto it = streams_.find(key);
  // It may have crossed the end on the way.
  if (it == streams_.end() || it->second->ended.load(std::memory_order_relaxed)) return;
  it->second->cancelled = true;
  it->second->call->Cancel();
}

void ClientStreams::Deliver(const std::shared_ptr<OpenStream>& stream, std::string envelope) {
  std::shared_ptr<Outlet> outlet = outlet_.lock();
  if (stream->ended.load(std::memory_order_relaxed) || !outlet) return stream->LetGo();
  // The next result is asked for only once this one has gone to the socket: one result at most
  // waits here per stream, and a client that does not read holds its backend back.
  outlet->Send(std::move(envelope), [stream](bool written) {
    if (written) metrics::StreamMessages().Add();
    stream->call->Next();
  });
}

// The rest goes out ahead of whatever the executor writes, also after the stream's end was
// decided: a message begun is finished.
void ClientStreams::DeliverRest(const std::shared_ptr<OpenStream>& stream) {
  std::shared_ptr<Outlet> outlet = outlet_.lock();
  if (!outlet) return stream->LetGo();
  outlet->FinishSend([stream](bool written) {
    if (written) metrics::StreamMessages().Add();
    stream->call->Next();
  });
}

// Only while streams are open: the write side shared costs a reply its loan.
void ClientStreams::shareWrites(bool on) {
  if (std::shared_ptr<websocket::Connection> connection = connection_.lock()) {
    connection->ShareWrites(on);
  }
}

void ClientStreams::Finished(const std::shared_ptr<OpenStream>& stream,
                             const backend::Status& status) {
  if (stream->ended.load(std::memory_order_relaxed)) return;
  if (status.Ok() || stream->cancelled) {
    end(*stream, status.code);
    return sendEnd(stream, std::nullopt);
  }
  end(*stream, status.code);
  sendEnd(stream, jsonrpc::Failure(status));
}

// An error envelope under the id of an open stream is that stream's end, so a refused message
// that names one ends it for real.
void ClientStreams::RateLimited(const std::optional<std::string>& id) {
  if (gone_) return;
  protocol::Error refusal = Failed(kResourceExhausted, "rate limit exceeded");
  auto it = streams_.find(CompactID(id, false));
  if (it == streams_.end() || it->second->ended.load(std::memory_order_relaxed)) {
    return sendError(id, std::move(refusal));
  }
  std::shared_ptr<OpenStream> stream = it->second;
  end(*stream, kResourceExhausted);
  stream->call->Cancel();
  sendEnd(stream, std::move(refusal));
}

void ClientStreams::EndAll(int32_t code, std::string_view message) {
  if (goingAway_) return;
  goingAway_ = Failed(code, message);
  // A copy: an end written at once frees its id in the map.
  std::vector<std::shared_ptr<OpenStream>> ending;
  for (auto& [key, stream] : streams_) {
    if (!stream->ended.load(std::memory_order_relaxed)) ending.push_back(stream);
  }
  for (const std::shared_ptr<OpenStream>& stream : ending) {
    end(*stream, code);
    stream->call->Cancel();
    sendEnd(stream, *goingAway_);
  }
}

void ClientStreams::Disconnected() {
  gone_ = true;
  for (auto& [key, stream] : streams_) {
    if (stream->ended.load(std::memory_order_relaxed)) continue;
    end(*stream, kCanceled);
    stream->call->Cancel();
  }
  streams_.clear();
}

void ClientStreams::end(OpenStream& stream, int32_t code) {
  stream.ended.store(true, std::memory_order_release);
  --live_;
  metrics::StreamsOpen().Sub();
  metrics::Streams(code).Add();
}

void ClientStreams::sendEnd(const std::shared_ptr<OpenStream>& stream,
                            std::optional<protocol::Error> failure) {
  // The id is taken until its end is out, so that nothing of a new stream under it can come
  // before the end of the old one.
  std::function<void(bool)> written = [weak = weak_from_this(), stream](bool) {
    std::shared_ptr<ClientStreams> self = weak.lock();
    if (!self) return;
    auto it = self->streams_.find(stream->key);
    if (it == self->streams_.end() || it->second != stream) return;
    self->streams_.erase(it);
    if (self->streams_.empty()) self->shareWrites(false);
  };
  if (failure) return sendError(stream->id, std::move(*failure), std::move(written));
  send(stream->id, std::nullopt, std::string(kDone), std::move(written));
}

void ClientStreams::sendError(const std::optional<std::string>& id, protocol::Error error,
                              std::function<void(bool)> written) {
  send(id, std::move(error), {}, std::move(written));
}

void ClientStreams::send(const std::optional<std::string>& id, std::optional<protocol::Error> error,
                         std::string body, std::function<void(bool)> written) {
  std::shared_ptr<Outlet> outlet = outlet_.lock();
  if (!outlet || gone_) return;
  const bool failed = error.has_value();
  const server::Response response{std::string(kProtocol), id, std::move(error),
                                  failed ? std::nullopt : std::optional(std::move(body))};
  std::string envelope;
  if (errors::Error err = server::EncodeResponse(
          response, envelope, text_ ? server::ReplyFrame::Text : server::ReplyFrame::Binary)) {
    logging::PrintLine("stream: " + err.Text());
    return;
  }
  outlet->Send(
      std::move(envelope), written ? std::move(written) : [](bool) {});
}

}  // namespace stream
