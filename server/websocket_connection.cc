// The one translation unit that holds Beast's WebSocket code.
#include "server/websocket_connection.h"

#include <algorithm>
#include <utility>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/websocket.hpp>

namespace server {
namespace {

namespace asio = netio::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

constexpr auto kCloseGrace = std::chrono::seconds(1);

template <class ConstBuffers>
bool StartsWithClose(const ConstBuffers& buffers) {
  unsigned char first = 0;
  return asio::buffer_copy(asio::buffer(&first, 1), buffers) == 1 && first == 0x88;
}

// The layer under Beast's WebSocket stream. Beast insists on writing its own 101 answer, which
// carries a Server header; the answer on the wire is ours, so while Beast accepts, this layer
// swallows what Beast writes. It also lets the connection correct the close frames Beast answers
// with, and gives the closing handshake its bounded teardown.
class HandshakeStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit HandshakeStream(beast::tcp_stream&& stream) : stream_(std::move(stream)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return stream_; }
  const beast::tcp_stream& next_layer() const noexcept { return stream_; }
  void DiscardWrites(bool discard) { discardWrites_ = discard; }

  // Ends our side, reads until the peer ends its side or kCloseGrace has passed, then closes.
  asio::awaitable<void> DrainAndClose() {
    error_code ec;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    stream_.expires_after(kCloseGrace);
    char scratch[512];
    while (!ec) {
      co_await stream_.async_read_some(asio::buffer(scratch), netio::Redirect(ec));
    }
    stream_.expires_never();
    stream_.socket().close(ec);
  }

  // The next write puts `frame` on the wire in place of what it was given.
  void ReplaceNextWrite(std::string frame) { replacement_ = std::move(frame); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          const size_t size = asio::buffer_size(b);
          if (!replacement_.empty() && StartsWithClose(b)) {
            auto frame = std::make_shared<std::string>(std::move(replacement_));
            replacement_.clear();
            asio::async_write(stream_, asio::buffer(*frame),
                              [frame, size, handler = std::move(handler)](
                                  error_code ec, size_t) mutable { handler(ec, ec ? 0 : size); });
            return;
          }
          if (!discardWrites_) {
            stream_.async_write_some(b, std::move(handler));
            return;
          }
          auto executor = asio::get_associated_executor(handler, stream_.get_executor());
          asio::post(executor, beast::bind_front_handler(std::move(handler), error_code{}, size));
        },
        token, buffers);
  }

 private:
  beast::tcp_stream stream_;
  bool discardWrites_ = false;
  std::string replacement_;
};

// After the closing frames: like Beast's own teardown, end our side and read what the peer still
// sends until it ends its side too (closing with unread bytes would reset the connection and
// could destroy our close frame on its way), but give up after kCloseGrace, so that a peer that
// never ends its side cannot keep the client alive.
template <class Handler>
void async_teardown(beast::role_type, HandshakeStream& stream, Handler&& handler) {
  asio::co_spawn(stream.get_executor(), stream.DrainAndClose(),
                 [handler = std::forward<Handler>(handler)](std::exception_ptr) mutable {
                   handler(error_code{});
                 });
}

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return nullptr;
  }
}

const errors::Error& ReadTimeoutError() {
  static const errors::Error kErr = errors::New("websocket: read: i/o timeout");
  return kErr;
}
const errors::Error& WriteTimeoutError() {
  static const errors::Error kErr = errors::New("websocket: write: i/o timeout");
  return kErr;
}

// All state is touched on the stream's executor only, except through Close.
class websocketConnection final : public Connection,
                                  public std::enable_shared_from_this<websocketConnection> {
 public:
  explicit websocketConnection(beast::tcp_stream&& stream)
      : ws_(std::move(stream)),
        readTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()),
        controlTimer_(ws_.get_executor()) {}

  asio::awaitable<errors::Error> Open(int64_t writeBufferSize) {
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(static_cast<size_t>(std::max<int64_t>(writeBufferSize, 8)));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && pongHandler_) pongHandler_(payload);
      if (kind == websocket::frame_type::close) answerClose();
    });
    // Beast checks the request it is given; the peer's request has passed our own checks, and
    // the answer Beast derives from this one is discarded.
    http::Request request{beast::http::verb::get, "/", 11};
    request.set(beast::http::field::host, "localhost");
    request.set(beast::http::field::connection, "upgrade");
    request.set(beast::http::field::upgrade, "websocket");
    request.set(beast::http::field::sec_websocket_version, "13");
    request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    ws_.next_layer().DiscardWrites(true);
    error_code ec;
    co_await ws_.async_accept(request, netio::Redirect(ec));
    ws_.next_layer().DiscardWrites(false);
    if (ec) co_return errors::New("websocket: " + ec.message());
    co_return errors::Error{};
  }

  errors::Error Close() override {
    auto executor = ws_.get_executor();
    auto* io = executor.target<asio::io_context::executor_type>();
    if (io == nullptr || !io->running_in_this_thread()) {
      asio::post(executor, [self = shared_from_this()] { (void)self->closeSocket(); });
      return {};
    }
    return closeSocket();
  }

  asio::awaitable<ReadResult> NextReader() override {
    // Between messages the client holds no payload buffer at all.
    buffer_.clear();
    buffer_.shrink_to_fit();
    ReadResult result;
    if (readDeadline_ != Time{} && readDeadline_ <= Clock::now()) {
      readTimedOut_ = true;
      (void)closeSocket();
    }
    if (readTimedOut_) {
      result.Err = ReadTimeoutError();
      co_return result;
    }
    reading_ = true;
    armReadTimer();
    error_code ec;
    co_await ws_.async_read(buffer_, netio::Redirect(ec));
    reading_ = false;
    readTimer_.cancel();
    if (!ec) {
      result.Type = ws_.got_text() ? TextMessage : BinaryMessage;
      result.Payload = std::string_view(static_cast<const char*>(buffer_.data().data()),
                                        buffer_.size());
      co_return result;
    }
    if (readTimedOut_) {
      result.Err = ReadTimeoutError();
    } else if (invalidClose_) {
      result.Err = errors::New("websocket: read: invalid close code");
    } else if (ec == websocket::error::closed) {
      const websocket::close_reason& reason = ws_.reason();
      int code = reason.code == websocket::close_code::none ? CloseNoStatusReceived
                                                            : static_cast<int>(reason.code);
      result.Close = CloseError{code, std::string(reason.reason)};
    } else if (ec == asio::error::eof) {
      result.Close = CloseError{CloseAbnormalClosure, "unexpected EOF"};
    } else {
      result.Err = errors::New("websocket: read: " + ec.message());
    }
    if (result.Close) result.Err = errors::New(result.Close->Message());
    co_return result;
  }

  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    pongHandler_ = std::move(handler);
  }

  errors::Error SetReadDeadline(Time deadline) override {
    readDeadline_ = deadline;
    if (reading_) armReadTimer();
    return {};
  }

  void SetReadLimit(int64_t limit) override {
    ws_.read_message_max(static_cast<size_t>(std::max<int64_t>(limit, 1)));
  }

  errors::Error SetWriteDeadline(Time deadline) override {
    writeDeadline_ = deadline;
    return {};
  }

  asio::awaitable<errors::Error> WriteControl(int64_t type, std::string payload,
                                              Time deadline) override {
    if (type != PingMessage && type != PongMessage) {
      co_return errors::New("websocket: bad write message type");
    }
    if (payload.size() > websocket::ping_data{}.max_size()) {
      co_return errors::New("websocket: invalid control frame");
    }
    // A frame that missed its deadline may still be queued; Beast admits one at a time.
    if (controlInFlight_) {
      co_await waitControl(deadline);
      if (controlInFlight_) co_return WriteTimeoutError();
    }
    controlInFlight_ = true;
    controlResult_ = {};
    websocket::ping_data data(payload.data(), payload.size());
    auto done = [self = shared_from_this()](error_code ec) {
      self->controlInFlight_ = false;
      self->controlResult_ = ec;
      self->controlTimer_.cancel();
    };
    if (type == PingMessage) {
      ws_.async_ping(data, std::move(done));
    } else {
      ws_.async_pong(data, std::move(done));
    }
    co_await waitControl(deadline);
    if (controlInFlight_) co_return WriteTimeoutError();
    if (controlResult_) co_return errors::New("websocket: write: " + controlResult_.message());
    co_return errors::Error{};
  }

  asio::awaitable<errors::Error> WriteMessage(int64_t type, std::string payload) override {
    if (writeDeadline_ != Time{} && writeDeadline_ <= Clock::now()) {
      writeTimedOut_ = true;
      (void)closeSocket();
    }
    if (writeTimedOut_) co_return WriteTimeoutError();
    writing_ = true;
    armWriteTimer();
    ws_.binary(type == BinaryMessage);
    error_code ec;
    co_await ws_.async_write(asio::buffer(payload), netio::Redirect(ec));
    writing_ = false;
    writeTimer_.cancel();
    if (writeTimedOut_) co_return WriteTimeoutError();
    if (ec) co_return errors::New("websocket: write: " + ec.message());
    co_return errors::Error{};
  }

  asio::any_io_executor GetExecutor() override { return ws_.get_executor(); }

 private:
  errors::Error closeSocket() {
    readTimer_.cancel();
    writeTimer_.cancel();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (!socket.is_open()) return {};
    error_code ec;
    socket.close(ec);
    if (ec) return errors::New(ec.message());
    return {};
  }

  // A deadline acts only on an operation in flight; a timer that fired for a deadline since
  // moved finds it in the future and does nothing.
  void armReadTimer() {
    if (readDeadline_ == Time{}) {
      readTimer_.cancel();
      return;
    }
    readTimer_.expires_at(readDeadline_);
    readTimer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self || ec || !self->reading_) return;
      if (self->readDeadline_ == Time{} || self->readDeadline_ > Clock::now()) return;
      self->readTimedOut_ = true;
      (void)self->closeSocket();
    });
  }

  void armWriteTimer() {
    if (writeDeadline_ == Time{}) {
      writeTimer_.cancel();
      return;
    }
    writeTimer_.expires_at(writeDeadline_);
    writeTimer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self || ec || !self->writing_) return;
      if (self->writeDeadline_ == Time{} || self->writeDeadline_ > Clock::now()) return;
      self->writeTimedOut_ = true;
      (void)self->closeSocket();
    });
  }

  // Beast accepts close codes above 4999, which no peer may send, and answers a close frame
  // without a code with 1000. Runs when the peer's close frame has been read and before Beast
  // writes its answer, whose bytes it replaces: 1002 for the first, an empty frame for the other.
  void answerClose() {
    const websocket::close_reason& reason = ws_.reason();
    if (reason.code > 4999) {
      invalidClose_ = true;
      ws_.next_layer().ReplaceNextWrite(std::string("\x88\x02\x03\xea", 4));
    } else if (reason.code == websocket::close_code::none) {
      ws_.next_layer().ReplaceNextWrite(std::string("\x88\x00", 2));
    }
  }

  asio::awaitable<void> waitControl(Time deadline) {
    controlTimer_.expires_at(deadline == Time{} ? Time::max() : deadline);
    error_code ec;
    co_await controlTimer_.async_wait(netio::Redirect(ec));
  }

  websocket::stream<HandshakeStream, false> ws_;
  beast::flat_buffer buffer_;
  std::function<void(std::string_view)> pongHandler_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer controlTimer_;
  Time readDeadline_{};
  Time writeDeadline_{};
  bool reading_ = false;
  bool writing_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool controlInFlight_ = false;
  bool invalidClose_ = false;
  error_code controlResult_;
};

}  // namespace

std::string CloseError::Message() const {
  std::string text = "websocket: close " + std::to_string(Code);
  if (const char* name = CloseCodeName(Code)) {
    text += " (";
    text += name;
    text += ')';
  }
  if (!Text.empty()) {
    text += ": ";
    text += Text;
  }
  return text;
}

std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGUID.data(), kGUID.size());
  char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  std::string accept(beast::detail::base64::encoded_size(sizeof(digest)), '\0');
  accept.resize(beast::detail::base64::encode(accept.data(), digest, sizeof(digest)));
  return accept;
}

asio::awaitable<errors::Result<ConnectionPtr>> Upgrade(http::Stream stream, std::string_view key,
                                                       int64_t writeBufferSize) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  error_code ec;
  if (stream.buffer.size() != 0) {
    stream.stream.socket().close(ec);
    co_return errors::Result<ConnectionPtr>{
        nullptr, errors::New("websocket: client sent data before handshake is complete")};
  }
  stream.stream.expires_never();
  co_await asio::async_write(stream.stream, asio::buffer(answer), netio::Redirect(ec));
  if (ec) {
    error_code ignored;
    stream.stream.socket().close(ignored);
    co_return errors::Result<ConnectionPtr>{nullptr, errors::New("websocket: " + ec.message())};
  }
  auto conn = std::make_shared<websocketConnection>(std::move(stream.stream));
  if (errors::Error err = co_await conn->Open(writeBufferSize)) {
    (void)conn->Close();
    co_return errors::Result<ConnectionPtr>{nullptr, err};
  }
  co_return errors::Result<ConnectionPtr>{std::move(conn), {}};
}

}  // namespace server
