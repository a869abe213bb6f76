#include "server/client.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "netio/backstop.h"
#include "protocol/handler.h"
#include "server/envelope.h"
#include "server/ping_wheel.h"
#include "server/server.h"

namespace server {
namespace {

namespace asio = netio::asio;
using boost::system::error_code;

websocket::Time After(int64_t nanoseconds) {
  return websocket::Clock::now() + std::chrono::nanoseconds(nanoseconds);
}

// One data writer at a time among the coroutines of one executor. Its timer, the way a waiter
// is woken, is made only when a second writer has to wait.
class WriteLock {
 public:
  asio::awaitable<void> Lock(const asio::any_io_executor& executor) {
    while (locked_) {
      if (!wake_) wake_ = std::make_unique<asio::steady_timer>(executor);
      wake_->expires_at(websocket::Time::max());
      error_code ec;
      co_await wake_->async_wait(netio::Redirect(ec));
    }
    locked_ = true;
  }

  void Unlock() {
    locked_ = false;
    if (wake_) wake_->cancel();
  }

 private:
  std::unique_ptr<asio::steady_timer> wake_;
  bool locked_ = false;
};

struct Outcome {
  std::string result;
  std::optional<protocol::Error> error;
  // The handler threw instead of answering.
  bool raised = false;
};

// Calls the handler and resumes the caller on `executor` with its answer: the completion does
// nothing on the handler's thread but post. Only the first completion counts.
asio::awaitable<Outcome> CallHandler(protocol::Handler& handler, std::string body,
                                     asio::any_io_executor executor) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&handler, executor](auto resume, std::string body) {
        using Resume = decltype(resume);
        struct Pending {
          explicit Pending(Resume&& r) : resume(std::move(r)) {}
          Resume resume;
          std::atomic<bool> completed{false};
        };
        auto pending = std::make_shared<Pending>(std::move(resume));
        auto complete = [pending, executor](Outcome outcome) {
          if (pending->completed.exchange(true)) return;
          asio::post(executor, [pending, outcome = std::move(outcome)]() mutable {
            pending->resume(std::move(outcome));
          });
        };
        try {
          handler.Handle(std::move(body),
                         [complete](std::string result, std::optional<protocol::Error> error) {
                           complete(Outcome{std::move(result), std::move(error), false});
                         });
        } catch (...) {
          netio::LogFailure("", std::current_exception());
          complete(Outcome{{}, std::nullopt, true});
        }
      },
      asio::use_awaitable, std::move(body));
}

class client final : public Client,
                     public std::enable_shared_from_this<client>,
                     private PingWheel::Entry {
 public:
  client(Server& srv, http::Request request, websocket::ConnectionPtr connection,
         std::string identifier)
      : id(std::move(identifier)),
        messageType(srv.GetOptions().BinaryMessage ? websocket::BinaryMessage
                                                   : websocket::TextMessage),
        server(srv),
        httpRequest(std::move(request)),
        conn(std::move(connection)) {}

  const websocket::ConnectionPtr& Conn() const override { return conn; }
  errors::Error Disconnect() override { return server.Disconnect(id); }
  const http::Request& HTTPRequest() const override { return httpRequest; }
  const std::string& ID() const override { return id; }
  void OnDisconnect(OnDisconnectFunc listener) override {
    onDisconnectListeners.push_back(std::move(listener));
  }
  void OnError(OnErrorFunc listener) override { onErrorListeners.push_back(std::move(listener)); }

  errors::Error destroy() override {
    destroyed = true;
    stopPing();
    ClientPtr self = shared_from_this();
    for (const OnDisconnectFunc& listener : onDisconnectListeners) listener(self);
    return conn->Close();
  }

  // Not a coroutine itself: the reading loop's frame is the only one the client keeps.
  asio::awaitable<void> initialize() override {
    // A connection listener may have disconnected the client already; then it never starts.
    if (destroyed) return Ended();
    startPing();
    return startReading(shared_from_this());
  }

 private:
  // The ping task: the ticker is the client's entry in its context's ping wheel, and a coroutine
  // exists only while a ping is being written. The next tick is scheduled once that write has
  // ended, so pings never pile up behind a slow one.
  void startPing() {
    pingTicker = &PingWheel::Of(conn->GetExecutor());
    scheduleTick(websocket::Clock::now() + pingPeriod());
  }

  std::chrono::nanoseconds pingPeriod() const {
    return std::chrono::nanoseconds(server.GetOptions().PingPeriod);
  }

  void scheduleTick(websocket::Time tick) {
    nextTick = tick;
    pingTicker->Schedule(*this, tick, pingPeriod());
  }

  // Safe from any thread: the wheel is touched on the executor only.
  void stopPing() {
    asio::post(conn->GetExecutor(), [self = shared_from_this()] {
      self->pingStopped = true;
      if (self->pingTicker) self->pingTicker->Cancel(*self);
    });
  }

  void Tick() override {
    // `destroyed` is set at once by destroy, while the wheel hears of it only through a post.
    if (pingStopped || destroyed) return;
    // Like a ticker, a late tick is not made up for.
    const websocket::Time following = std::max(nextTick + pingPeriod(), websocket::Clock::now());
    if (std::optional<errors::Error> written = conn->TryWriteControl(websocket::PingMessage, {})) {
      if (*written) logging::PrintLine("ping: " + written->Text());
      scheduleTick(following);
      return;
    }
    auto self = shared_from_this();
    asio::co_spawn(conn->GetExecutor(), ping(self), [self, following](std::exception_ptr e) {
      netio::LogFailure("ping: ", e);
      if (!self->pingStopped) self->scheduleTick(following);
    });
  }

  static asio::awaitable<void> ping(std::shared_ptr<client> self) {
    const Options& options = self->server.GetOptions();
    errors::Error err =
        co_await self->conn->WriteControl(websocket::PingMessage, {}, After(options.PingTimeout));
    if (err) logging::PrintLine("ping: " + err.Text());
  }

  static asio::awaitable<void> Ended() { co_return; }

  // Runs on the task that awaits initialize; holds the client until the loop has ended.
  asio::awaitable<void> startReading(ClientPtr /*self*/) {
    const Options& options = server.GetOptions();
    const bool hasReadTimeout = options.ReadTimeout > 0;
    conn->SetReadLimit(options.MaxMessageSize);
    // Captures one pointer, so that the handler fits in the function object itself.
    conn->SetPongHandler([this](std::string_view) {
      const Options& current = server.GetOptions();
      if (current.ReadTimeout > 0) (void)conn->SetReadDeadline(After(current.PongTimeout));
    });

    std::optional<websocket::CloseError> closeFailure;
    try {
      for (;;) {
        if (hasReadTimeout) (void)conn->SetReadDeadline(After(options.ReadTimeout));
        websocket::ReadResult read = co_await conn->NextReader();
        if (read.Err) {
          closeFailure = std::move(read.Close);
          break;
        }
        if (!co_await onMessageReceived(read.Payload)) break;
      }
    } catch (...) {
      netio::LogFailure("", std::current_exception());
    }
    if (closeFailure && closeFailure->Code != websocket::CloseGoingAway) fireError(*closeFailure);
    (void)Disconnect();
  }

  void fireError(const websocket::CloseError& err) {
    for (const OnErrorFunc& listener : onErrorListeners) listener(err);
  }

  // False ends the reading loop.
  asio::awaitable<bool> onMessageReceived(std::string_view payload) {
    Request request = ReadRequest(payload);
    protocol::Handler* handler = server.ProtocolHandler(request.Protocol);
    if (handler == nullptr || !request.Body) co_return false;
    Outcome outcome = co_await CallHandler(*handler, std::move(*request.Body), conn->GetExecutor());
    if (outcome.raised) co_return false;
    if (outcome.error) co_return co_await writeError(request, std::move(*outcome.error));
    co_return co_await writeResult(request, std::move(outcome.result));
  }

  asio::awaitable<bool> writeResult(Request& request, std::string result) {
    Response response{std::move(request.Protocol), std::move(request.ID), std::nullopt,
                      std::move(result)};
    co_return co_await writeResponse(response);
  }

  asio::awaitable<bool> writeError(Request& request, protocol::Error error) {
    Response response{std::move(request.Protocol), std::move(request.ID), std::move(error),
                      std::nullopt};
    co_return co_await writeResponse(response);
  }

  // A reply that cannot be encoded is not sent at all: the failure is logged and the client
  // disconnected, so the peer never waits for an answer that will not come.
  asio::awaitable<bool> writeResponse(const Response& response) {
    const Options& options = server.GetOptions();
    co_await writeMTX.Lock(conn->GetExecutor());
    if (options.WriteTimeout > 0) {
      if (errors::Error err = conn->SetWriteDeadline(After(options.WriteTimeout))) {
        logging::PrintLine(err.Text());
      }
    }
    std::string payload;
    errors::Error err = EncodeResponse(response, payload);
    const bool encoded = !err;
    if (encoded) err = co_await conn->WriteMessage(messageType, std::move(payload));
    writeMTX.Unlock();
    if (!err) co_return true;
    if (!encoded) logging::PrintLine(err.Text());
    (void)Disconnect();
    co_return false;
  }

  const std::string id;
  const int64_t messageType;
  Server& server;
  const http::Request httpRequest;
  const websocket::ConnectionPtr conn;
  PingWheel* pingTicker = nullptr;
  websocket::Time nextTick{};
  WriteLock writeMTX;
  std::vector<OnDisconnectFunc> onDisconnectListeners;
  std::vector<OnErrorFunc> onErrorListeners;
  std::atomic<bool> destroyed{false};
  bool pingStopped = false;
};

}  // namespace

ClientPtr newClient(Server& server, http::Request httpRequest, websocket::ConnectionPtr conn,
                    std::string id) {
  return std::make_shared<client>(server, std::move(httpRequest), std::move(conn), std::move(id));
}

}  // namespace server
