#include "server/client.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "metrics/gateway.h"
#include "netio/backstop.h"
#include "netio/recycled_memory.h"
#include "protocol/handler.h"
#include "server/call_handler.h"
#include "server/client_address.h"
#include "server/envelope.h"
#include "server/hang_up_canceller.h"
#include "server/kept_request.h"
#include "server/ping_wheel.h"
#include "server/rate_limit.h"
#include "server/reading_end.h"
#include "server/reply_queue.h"
#include "server/server.h"
#include "server/token_expiry.h"
#include "server/write_lock.h"
#include "stream/stream.h"

namespace server {
namespace {

namespace asio = netio::asio;
using boost::system::error_code;

// The close reason of a connection whose token ran out.
constexpr std::string_view kTokenExpired = "token expired";

websocket::Time After(int64_t nanoseconds) {
  return websocket::Clock::now() + std::chrono::nanoseconds(nanoseconds);
}

class client final : public Client,
                     public std::enable_shared_from_this<client>,
                     private protocol::Caller,
                     private PingWheel::Entry,
                     private stream::Outlet {
 public:
  client(Server& srv, http::Request request, websocket::ConnectionPtr connection,
         std::string identifier, asio::ip::tcp::endpoint peerEndpoint, std::string clientAddress,
         std::optional<TokenExpiry::Time> tokenExpiresAt)
      : id(std::move(identifier)),
        messageType(srv.GetOptions().BinaryMessage ? websocket::BinaryMessage
                                                   : websocket::TextMessage),
        server(srv),
        httpRequest(request),
        conn(std::move(connection)),
        peer(peerEndpoint),
        tokenExpiresAt(tokenExpiresAt),
        peerAddress(std::move(clientAddress)),
        hangUps(*conn) {
    if (const RateLimitSettings& rate = srv.GetOptions().MessageRate; rate.Limits()) {
      messageRate = std::make_unique<RateLimit>(rate, RateLimit::Clock::now());
    }
  }

  const websocket::ConnectionPtr& Conn() const override { return conn; }
  errors::Error Disconnect() override { return server.Disconnect(id); }
  const http::Request& HTTPRequest() const override { return httpRequest.Request(); }
  const std::string& ID() const override { return id; }
  void GoAway(bool now) override {
    asio::post(conn->GetExecutor(), [self = shared_from_this(), now] {
      // The streams' ends go out before the close, as the replies owed do.
      if (self->streams) self->streams->EndAll(stream::kUnavailable, stream::kDraining);
      self->goAway(now, websocket::CloseGoingAway, {});
    });
  }
  void ExpireTokenAt(std::chrono::system_clock::time_point expiresAt) override {
    asio::dispatch(conn->GetExecutor(), [self = shared_from_this(), expiresAt] {
      if (self->tokenExpiry) self->tokenExpiry->ExpireAt(expiresAt);
    });
  }
  void OnDisconnect(OnDisconnectFunc listener) override {
    onDisconnectListeners.push_back(std::move(listener));
  }
  void OnError(OnErrorFunc listener) override { onErrorListeners.push_back(std::move(listener)); }

  errors::Error destroy() override {
    destroyed = true;
    stopPing();
    cancelStreams();
    ClientPtr self = shared_from_this();
    for (const OnDisconnectFunc& listener : onDisconnectListeners) listener(self);
    return conn->Close();
  }

  // Not a coroutine itself: the reading loop's frame is the only one the client keeps.
  asio::awaitable<void> initialize() override {
    // A connection listener may have disconnected the client already; then it never starts.
    if (destroyed) return Ended();
    startPing();
    if (tokenExpiresAt) startTokenExpiry(*tokenExpiresAt);
    if (server.GetOptions().MaxInFlight > 1) return startPipelinedReading(shared_from_this());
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
    // Once our close frame is out, the connection takes no more pings.
    if (pingStopped || destroyed || closing) return;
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

  // Executor only. The close goes out with `code` and `reason` once no message is in flight, or
  // at once with `now`; a client told twice closes as it was told first.
  void goAway(bool now, int code, std::string_view reason) {
    if (!goingAway) {
      goingAwayCode = code;
      goingAwayReason = reason;
    }
    goingAway = true;
    // A reply written through a loan that nobody has noticed yet ends its message now, so
    // that an idle client is told to go away without waiting for its next message.
    conn->SettleLoan();
    if (now || inFlight == 0) closeGoingAway();
  }

  void closeGoingAway() {
    closing = true;
    conn->BeginClose(goingAwayCode, goingAwayReason);
  }

  // The token's end goes the way a drain does: the replies owed first, then the close.
  void startTokenExpiry(TokenExpiry::Time expiresAt) {
    tokenExpiry = TokenExpiry::Start(conn->GetExecutor(), expiresAt, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        if (self->streams) self->streams->EndAll(stream::kUnauthenticated, stream::kTokenExpired);
        self->goAway(false, websocket::ClosePolicyViolation, kTokenExpired);
      }
    });
  }

  static asio::awaitable<void> Ended() { co_return; }

  // The client address found at the handshake, else the TCP peer formatted on first use, on the
  // client's executor.
  const std::string& PeerAddress() const override {
    if (peerAddress.empty()) peerAddress = PeerText(peer);
    return peerAddress;
  }

  void VisitHeader(std::string_view name,
                   const std::function<void(std::string_view)>& visit) const override {
    httpRequest.VisitField(name, visit);
  }

  // A stream message, when streams are on; the reading loop hands it over and reads on.
  bool isStreamMessage(const Request& request) const {
    return request.Body && server.GetOptions().Streams && request.Protocol == stream::kProtocol;
  }

  // Never waits: a stream's results and its end are written from the stream's side.
  void onStreamMessage(const Request& request) {
    if (!streams) {
      std::shared_ptr<stream::Outlet> outlet(shared_from_this(),
                                             static_cast<stream::Outlet*>(this));
      streams = server.GetOptions().Streams->Attach(*this, outlet, conn, conn->GetExecutor(),
                                                    messageType == websocket::TextMessage);
    }
    if (overRate()) return streams->RateLimited(request.ID);
    streams->Receive(request.ID, *request.Body);
  }

  // Every data write goes through writeMTX, so a stream's envelope waits its turn behind a
  // reply being written and the other way round. It counts as a message in flight, so that a
  // client going away closes only once the ends of its streams are out.
  void Send(std::string envelope, std::function<void(bool)> written) override {
    messageStarted();
    asio::co_spawn(conn->GetExecutor(),
                   writeStreamEnvelope(shared_from_this(), std::move(envelope), std::move(written)),
                   [](std::exception_ptr failure) { netio::LogFailure("", failure); });
  }

  static asio::awaitable<void> writeStreamEnvelope(std::shared_ptr<client> self,
                                                   std::string envelope,
                                                   std::function<void(bool)> written) {
    co_await self->writeMTX.Lock(self->conn->GetExecutor());
    self->setWriteDeadline();
    errors::Error err = co_await self->conn->WriteMessage(self->messageType, std::move(envelope));
    self->writeMTX.Unlock();
    if (err) (void)self->Disconnect();
    written(!err);
    self->messageEnded();
  }

  // The rest of a result written from a backend thread is next in the connection's queue.
  void FinishSend(std::function<void(bool)> written) override {
    messageStarted();
    asio::co_spawn(conn->GetExecutor(),
                   finishStreamEnvelope(shared_from_this(), std::move(written)),
                   [](std::exception_ptr failure) { netio::LogFailure("", failure); });
  }

  static asio::awaitable<void> finishStreamEnvelope(std::shared_ptr<client> self,
                                                    std::function<void(bool)> written) {
    self->setWriteDeadline();
    errors::Error err = co_await self->conn->FinishLentWrite();
    if (err) (void)self->Disconnect();
    written(!err);
    self->messageEnded();
  }

  // However the connection ends, its streams' backend calls are cancelled; safe from any thread.
  void cancelStreams() {
    asio::post(conn->GetExecutor(), [self = shared_from_this()] {
      if (self->streams) self->streams->Disconnected();
    });
  }

  // What `handler` keeps for this client, asked for once; a client that turns to another
  // protocol's handler asks that one anew.
  const protocol::ClientState* attachTo(protocol::Handler& handler) {
    if (attachedHandler != &handler) {
      attachedState = handler.Attach(*this);
      attachedHandler = &handler;
    }
    return attachedState.get();
  }

  // Runs on the task that awaits initialize; holds the client until the loop has ended.
  asio::awaitable<void> startReading(ClientPtr /*self*/) {
    // The read's frames are made next and kept while the client is idle: not in the blocks the
    // handshake left behind.
    netio::ReleaseRecycledMemory();
    const Options& options = server.GetOptions();
    const bool hasReadTimeout = options.ReadTimeout > 0;
    conn->SetReadLimit(options.MaxMessageSize);
    // Captures one pointer, so that the handler fits in the function object itself.
    conn->SetPongHandler([this](std::string_view) {
      const Options& current = server.GetOptions();
      if (current.ReadTimeout > 0) (void)conn->SetReadDeadline(After(current.PongTimeout));
    });

    ReadingEnd ending;
    try {
      for (;;) {
        if (hasReadTimeout) (void)conn->SetReadDeadline(After(options.ReadTimeout));
        websocket::ReadResult read = co_await conn->NextReader();
        if (read.Err) {
          ending.From(read);
          break;
        }
        if (!co_await onMessageReceived(read.Payload)) break;
      }
    } catch (...) {
      netio::LogFailure("", std::current_exception());
    }
    readingEnded(ending);
  }

  // The tail both reading loops share: tells the error listeners, counts the end, disconnects.
  void readingEnded(const ReadingEnd& ending) {
    const websocket::CloseError* closeFailure = ending.closeFailure.get();
    if (closeFailure && closeFailure->Code != websocket::CloseGoingAway) fireError(*closeFailure);
    metrics::Disconnects(ending.disconnectCode).Add();
    (void)Disconnect();
  }

  void fireError(const websocket::CloseError& err) {
    for (const OnErrorFunc& listener : onErrorListeners) listener(err);
  }

  // False ends the reading loop.
  asio::awaitable<bool> onMessageReceived(std::string_view payload) {
    Request request = ReadRequest(payload);
    if (isStreamMessage(request)) {
      onStreamMessage(request);
      co_return true;
    }
    protocol::Handler* handler = server.ProtocolHandler(request.Protocol);
    if (handler == nullptr || !request.Body) co_return false;
    InFlight busy(*this);
    if (overRate()) co_return co_await writeError(request, handler->RateLimited());
    metrics::Messages(request.Protocol).Add();
    const protocol::Call call{attachTo(*handler), &cancelSlot};
    uint64_t ticket = 0;
    // A read deadline runs from the reply written, which only the executor can know of in time:
    // with one, the reply is always written here.
    // Nothing is read while the call is at the backend, so with streams open the connection is
    // watched meanwhile: however it ends, the streams are cancelled at once. The watch needs
    // the write side at home.
    const bool watchStreams = streams && streams->Open();
    const bool lend = server.GetOptions().ReadTimeout <= 0 && !watchStreams;
    protocol::CancelHook streamsHook;
    if (watchStreams) {
      streamsHook = [this] { streams->Disconnected(); };
    }
    const uint64_t streamsTicket = hangUps.InFlight(streamsHook);
    const LoopCall loop{*handler, call, request, *conn, messageType, lend, hangUps, ticket};
    Answer answer = co_await CallHandler(loop, std::move(*request.Body));
    (void)hangUps.Answered(streamsTicket);
    // A loan made after the answer was posted is still open: the executor takes it back.
    if (answer.lent == websocket::LentWrite::NotLent) conn->SettleLoan();
    const bool cancelled = !hangUps.Answered(ticket);
    if (answer.raised) co_return false;
    // The connection is ending: nothing is written, and the next read finds out how it ended.
    if (cancelled) co_return true;
    switch (answer.lent) {
      case websocket::LentWrite::Whole:
        co_return true;
      case websocket::LentWrite::Rest:
        co_return co_await finishLentReply(*answer.replies);
      case websocket::LentWrite::NotLent:
        break;
    }
    co_return co_await writeEncoded(std::move(answer));
  }

  // The one place both reading loops ask whether a message of a known protocol may go on to its
  // handler; one over the client's rate is counted, and answered with its protocol's refusal.
  bool overRate() {
    if (!messageRate || messageRate->Take(RateLimit::Clock::now())) return false;
    metrics::RateLimited().Add();
    return true;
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

  asio::awaitable<bool> writeResponse(const Response& response) {
    Answer answer;
    answer.encodeErr = EncodeResponse(response, answer.payload, FrameOf(messageType));
    answer.replies = &metrics::Replies(
        response.Protocol, response.Error ? std::optional(response.Error->Code) : std::nullopt);
    co_return co_await writeEncoded(std::move(answer));
  }

  // A reply that cannot be encoded is not sent at all: the failure is logged and the client
  // disconnected, so the peer never waits for an answer that will not come.
  asio::awaitable<bool> writeEncoded(Answer answer) {
    if (answer.encodeErr) {
      logging::PrintLine(answer.encodeErr.Text());
      (void)Disconnect();
      co_return false;
    }
    co_await writeMTX.Lock(conn->GetExecutor());
    setWriteDeadline();
    errors::Error err = co_await conn->WriteMessage(messageType, std::move(answer.payload));
    writeMTX.Unlock();
    co_return replyWritten(err, *answer.replies);
  }

  // The socket took part of a lent reply, or failed: the rest is written as any reply is. The
  // lent write ran while no other data write could, so the lock is free until it settles.
  asio::awaitable<bool> finishLentReply(metrics::Counter& replies) {
    co_await writeMTX.Lock(conn->GetExecutor());
    setWriteDeadline();
    errors::Error err = co_await conn->FinishLentWrite();
    writeMTX.Unlock();
    co_return replyWritten(err, replies);
  }

  void setWriteDeadline() {
    const Options& options = server.GetOptions();
    if (options.WriteTimeout <= 0) return;
    if (errors::Error err = conn->SetWriteDeadline(After(options.WriteTimeout))) {
      logging::PrintLine(err.Text());
    }
  }

  bool replyWritten(const errors::Error& err, metrics::Counter& replies) {
    if (!err) {
      replies.Add();
      return true;
    }
    (void)Disconnect();
    return false;
  }

  // The reading loop with MaxInFlight above 1: it reads on while earlier messages are handled,
  // up to MaxInFlight of them, and a writer of its own writes their replies in message order.
  // With every slot taken nothing is read, so TCP pushes back on the peer. Replies owed mean the
  // peer is waiting for us, so a read deadline runs only while none is: from the last reply
  // written, as in the one-at-a-time loop. A message that cannot be dispatched ends the client
  // once the replies before it have been written.
  asio::awaitable<void> startPipelinedReading(std::shared_ptr<client> self) {
    netio::ReleaseRecycledMemory();
    const Options& options = server.GetOptions();
    const bool hasReadTimeout = options.ReadTimeout > 0;
    auto replies = std::make_shared<ReplyQueue>(conn->GetExecutor(), options.MaxInFlight, hangUps);
    conn->SetReadLimit(options.MaxMessageSize);
    conn->SetPongHandler([this, replies](std::string_view) {
      const Options& current = server.GetOptions();
      if (current.ReadTimeout > 0 && replies->Empty()) {
        (void)conn->SetReadDeadline(After(current.PongTimeout));
      }
    });
    asio::co_spawn(conn->GetExecutor(), writePipelinedReplies(self, replies),
                   [](std::exception_ptr failure) { netio::LogFailure("", failure); });

    ReadingEnd ending;
    try {
      for (;;) {
        co_await replies->WaitForRoom();
        // Told to go away: nothing more is read until the replies owed are out and the close
        // frame behind them; what the peer sent meanwhile then goes unanswered.
        if (goingAway) co_await replies->WaitUntilEmpty();
        if (replies->Stopped()) {
          // The writer has ended the client, or found the connection ended: one read, which
          // fails at once, tells how.
          websocket::ReadResult last = co_await conn->NextReader();
          if (last.Err) ending.From(last);
          break;
        }
        if (hasReadTimeout) {
          (void)conn->SetReadDeadline(replies->Empty() ? After(options.ReadTimeout)
                                                       : websocket::Time{});
        }
        websocket::ReadResult read = co_await conn->NextReader();
        if (read.Err) {
          ending.From(read);
          break;
        }
        Request request = ReadRequest(read.Payload);
        if (isStreamMessage(request)) {
          onStreamMessage(request);
          continue;
        }
        protocol::Handler* handler = server.ProtocolHandler(request.Protocol);
        if (handler == nullptr || !request.Body) {
          co_await replies->WaitUntilEmpty();
          break;
        }
        messageStarted();
        if (overRate()) {
          replies->Refuse(std::move(request), handler->RateLimited());
          continue;
        }
        metrics::Messages(request.Protocol).Add();
        replies->Call(*handler, attachTo(*handler), std::move(request));
      }
    } catch (...) {
      netio::LogFailure("", std::current_exception());
    }
    // Reads go on while calls are in flight, so the reader is the one that sees the connection
    // end under them; the calls still owed a reply are cancelled with it.
    replies->Stop();
    hangUps.Ended();
    conn->StopWatchingHangUp();
    readingEnded(ending);
  }

  // Ends the client when a reply cannot be written or its handler threw, after the replies
  // before it; ends quietly once the reading loop has stopped the queue.
  static asio::awaitable<void> writePipelinedReplies(std::shared_ptr<client> self,
                                                     std::shared_ptr<ReplyQueue> replies) {
    const Options& options = self->server.GetOptions();
    try {
      while (ReplyQueue::Reply* reply = co_await replies->Front()) {
        // A cancelled call means the connection has ended: the reader finds out how.
        if (reply->cancelled) {
          replies->Stop();
          co_return;
        }
        if (reply->raised) break;
        const bool written =
            reply->error ? co_await self->writeError(reply->request, std::move(*reply->error))
                         : co_await self->writeResult(reply->request, std::move(reply->result));
        if (!written) break;
        replies->Pop();
        self->messageEnded();
        if (options.ReadTimeout > 0 && replies->Empty()) {
          (void)self->conn->SetReadDeadline(After(options.ReadTimeout));
        }
      }
    } catch (...) {
      netio::LogFailure("", std::current_exception());
    }
    if (replies->Stopped()) co_return;
    replies->Stop();
    (void)self->Disconnect();
  }

  // A message counts as in flight from its dispatch until its reply is written; a client told
  // to go away closes once none is left.
  void messageStarted() { ++inFlight; }
  void messageEnded() {
    if (--inFlight == 0 && goingAway) closeGoingAway();
  }

  // messageStarted and messageEnded around one message of the one-at-a-time loop, whichever
  // way it ends.
  struct InFlight {
    explicit InFlight(client& c) : owner(c) { owner.messageStarted(); }
    ~InFlight() { owner.messageEnded(); }
    client& owner;
  };

  const std::string id;
  const int64_t messageType;
  Server& server;
  const KeptRequest httpRequest;
  const websocket::ConnectionPtr conn;
  const asio::ip::tcp::endpoint peer;
  // When the handshake's token runs out; none without one, and then no timer either.
  const std::optional<TokenExpiry::Time> tokenExpiresAt;
  // Made by initialize, on the executor.
  std::shared_ptr<TokenExpiry> tokenExpiry;
  mutable std::string peerAddress;
  // Made at the first stream message; on the executor only.
  stream::StreamsPtr streams;
  protocol::Handler* attachedHandler = nullptr;
  protocol::ClientStatePtr attachedState;
  // Where a handler leaves the cancel hook of the call in flight.
  protocol::CancelHook cancelSlot;
  HangUpCanceller hangUps;
  // None while the client's rate is not limited; apart, so that a client without a limit does not
  // carry the bucket.
  std::unique_ptr<RateLimit> messageRate;
  PingWheel* pingTicker = nullptr;
  websocket::Time nextTick{};
  WriteLock writeMTX;
  std::vector<OnDisconnectFunc> onDisconnectListeners;
  std::vector<OnErrorFunc> onErrorListeners;
  std::atomic<bool> destroyed{false};
  bool pingStopped = false;
  // On the executor only.
  int inFlight = 0;
  bool goingAway = false;
  int goingAwayCode = websocket::CloseGoingAway;
  // Static text only.
  std::string_view goingAwayReason;
  bool closing = false;
};

}  // namespace

ClientPtr newClient(Server& server, http::Request httpRequest, websocket::ConnectionPtr conn,
                    std::string id, netio::asio::ip::tcp::endpoint peer, std::string clientAddress,
                    std::optional<std::chrono::system_clock::time_point> tokenExpiresAt) {
  return std::make_shared<client>(server, std::move(httpRequest), std::move(conn), std::move(id),
                                  peer, std::move(clientAddress), tokenExpiresAt);
}

}  // namespace server
