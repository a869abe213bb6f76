/*
 * Drives WebSocket connections from a test's own thread, either through Beast or over a plain
 * socket. WsClient starts asynchronous Beast operations and runs their handlers in State::RunUntil
 * until the awaited one is done or time is up; between calls nothing progresses. A read may
 * outlive the call that began it, so its result is parked in State for a later Read. RawConn
 * collects received bytes in one buffer, filled by Fill, and its readers cut heads, frames or byte
 * runs off the front, leaving the rest for the next reader.
 */
#include "tests/support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "netio/asio.h"

namespace testsupport {

namespace asio = netio::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Handlers keep pointers to this object, so it stays at one heap address while its unique_ptr
// moves from Dial into the client. `ioc` comes first because the stream is built on it and must be
// destroyed before it.
struct WsClient::State {
  asio::io_context ioc{1};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  bool reading = false;
  std::optional<WsRead> finished;
  int pings = 0;
  int pongs = 0;

  // Runs handlers until `done` holds or the wait ends.
  template <class Done>
  bool RunUntil(Done done, milliseconds timeout) {
    // `done` is tested before the clock, so a result that is already there counts even with a zero
    // timeout. Handlers of other operations run here too; a pending read can finish during a Send.
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      // A context that ran out of work stays stopped and would run nothing for operations started
      // later, so it is restarted first.
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(deadline - now);
    }
    return true;
  }

  // Beast allows one read at a time, so the caller checks `reading` and `finished` first. The
  // handler clears the buffer after each message; otherwise the next message would be appended to
  // it.
  void StartRead() {
    reading = true;
    ws.async_read(buffer, [this](error_code ec, size_t) {
      reading = false;
      WsRead result;
      if (!ec) {
        result.Message = WsMessage{ws.got_binary(), beast::buffers_to_string(buffer.data())};
        buffer.consume(buffer.size());
      } else if (ec == websocket::error::closed) {
        // Beast reports a close frame without a status code as `none`; callers see 1005, the code
        // reserved for that case.
        result.CloseCode = ws.reason().code == websocket::close_code::none
                               ? 1005
                               : static_cast<int>(ws.reason().code);
        result.CloseReason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        result.Error = ec.message();
      } else {
        // The stream ended without a close frame, hence 1006. Other failures leave the code at 0
        // and are told apart by the error text.
        if (ec == asio::error::eof) result.CloseCode = 1006;
        result.Error = ec.message();
      }
      finished = std::move(result);
    });
  }
};

WsClient::WsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
WsClient::~WsClient() = default;

errors::Result<std::unique_ptr<WsClient>> WsClient::Dial(uint16_t port, const std::string& path,
                                                         const Headers& headers,
                                                         milliseconds timeout) {
  auto state = std::make_unique<State>();
  State& s = *state;
  std::optional<error_code> result;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // The handshake starts from within the connect handler, and `result` is set either by a failed
  // connect or by the end of the handshake. One wait, and so one timeout, covers both steps.
  beast::get_lowest_layer(s.ws).async_connect(endpoint, [&](error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    // The headers are copied into the decorator, which the stream keeps. Since `set` replaces a
    // field, the last of several values for one name wins.
    s.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    s.ws.async_handshake("127.0.0.1:" + std::to_string(port), path,
                         [&](error_code hec) { result = hec; });
  });
  if (!s.RunUntil([&] { return result.has_value(); }, timeout)) {
    return {nullptr, errors::New("dial: timed out")};
  }
  if (*result) return {nullptr, errors::New("dial: " + result->message())};
  // Beast fails a read whose message exceeds this limit; 256 MiB is well above its default of 16
  // MiB.
  s.ws.read_message_max(256 * 1024 * 1024);
  // Control frames are handled while a read is being run, so the counters stand still when no call
  // is reading.
  s.ws.control_callback([&s](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++s.pings;
    if (kind == websocket::frame_type::pong) ++s.pongs;
  });
  return {std::unique_ptr<WsClient>(new WsClient(std::move(state))), errors::Error{}};
}

errors::Error WsClient::Send(std::string_view payload, bool binary, milliseconds timeout) {
  State& s = *state_;
  std::optional<error_code> result;
  s.ws.binary(binary);
  s.ws.async_write(asio::buffer(payload.data(), payload.size()),
                   [&](error_code ec, size_t) { result = ec; });
  if (!s.RunUntil([&] { return result.has_value(); }, timeout)) {
    // The pending write still refers to `payload` and to the local `result`. Closing the socket
    // makes it complete with an error, and the second run lets its handler finish before both go
    // away. The connection cannot be used after this.
    beast::get_lowest_layer(s.ws).socket().close();
    s.RunUntil([&] { return result.has_value(); }, timeout);
    return errors::New("send: timed out");
  }
  return *result ? errors::New("send: " + result->message()) : errors::Error{};
}

WsRead WsClient::Read(milliseconds timeout) {
  State& s = *state_;
  // A new read starts only when none is in flight and no result is parked. If a Read times out and
  // the message arrives during a later Send, the next Read returns that message at once.
  if (!s.reading && !s.finished) s.StartRead();
  if (!s.RunUntil([&] { return s.finished.has_value(); }, timeout)) {
    WsRead result;
    result.TimedOut = true;
    return result;
  }
  WsRead result = std::move(*s.finished);
  // Moving the value out leaves the optional engaged, so without the reset the next Read would
  // return an emptied result.
  s.finished.reset();
  return result;
}

// Success means that the ping was written, not that it was answered; the pong is counted during a
// later read. The payload may have at most 125 bytes, the limit for control frames.
errors::Error WsClient::Ping(std::string_view payload, milliseconds timeout) {
  State& s = *state_;
  std::optional<error_code> result;
  s.ws.async_ping(websocket::ping_data(payload.data(), payload.size()),
                  [&](error_code ec) { result = ec; });
  if (!s.RunUntil([&] { return result.has_value(); }, timeout))
    return errors::New("ping: timed out");
  return *result ? errors::New("ping: " + result->message()) : errors::Error{};
}

errors::Error WsClient::Pong(std::string_view payload, milliseconds timeout) {
  State& s = *state_;
  std::optional<error_code> result;
  s.ws.async_pong(websocket::ping_data(payload.data(), payload.size()),
                  [&](error_code ec) { result = ec; });
  if (!s.RunUntil([&] { return result.has_value(); }, timeout))
    return errors::New("pong: timed out");
  return *result ? errors::New("pong: " + result->message()) : errors::Error{};
}

errors::Result<int> WsClient::Close(uint16_t code, std::string_view reason, milliseconds timeout) {
  State& s = *state_;
  std::optional<error_code> result;
  websocket::close_reason cr;
  cr.code = code;
  // A control frame holds 125 bytes and the code takes two, so a longer reason is cut to 123
  // bytes.
  cr.reason = reason.substr(0, cr.reason.max_size());
  s.ws.async_close(cr, [&](error_code ec) { result = ec; });
  if (!s.RunUntil([&] { return result.has_value(); }, timeout))
    return {0, errors::New("close: timed out")};
  // A read in flight ends with the close; let it finish.
  s.RunUntil([&] { return !s.reading; }, timeout);
  if (*result) return {0, errors::New("close: " + result->message())};
  int answer = s.ws.reason().code == websocket::close_code::none
                   ? 1005
                   : static_cast<int>(s.ws.reason().code);
  return {answer, {}};
}

int WsClient::PingsReceived() const { return state_->pings; }
int WsClient::PongsReceived() const { return state_->pongs; }

int Frame::CloseCode() const {
  if (Payload.size() < 2) return 1005;
  // Network byte order: 0x03 0xE8 gives 3 * 256 + 232 = 1000. The casts keep 0xE8 from being taken
  // as a negative char. The opcode is not checked here.
  return (static_cast<unsigned char>(Payload[0]) << 8) | static_cast<unsigned char>(Payload[1]);
}

std::string UpgradeRequest(const std::string& path, const Headers& headers) {
  Headers all = {{"Host", "127.0.0.1"},
                 {"Upgrade", "websocket"},
                 {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"Sec-WebSocket-Version", "13"}};
  for (const auto& [name, value] : headers) {
    bool replaced = false;
    for (auto& [standardName, standardValue] : all) {
      // Names match without regard to case, and the value is replaced in place, keeping the order
      // and spelling of the first entry. Added headers join the list, so a repeated name
      // overwrites its earlier value instead of appearing twice.
      if (strcasecmp(standardName.c_str(), name.c_str()) == 0 && !replaced) {
        standardValue = value;
        replaced = true;
      }
    }
    if (!replaced) all.emplace_back(name, value);
  }
  std::string out = "GET " + path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : all) {
    if (value.empty()) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  return out;
}

std::unique_ptr<RawConn> RawConn::DialAndSend(uint16_t port, std::string_view request,
                                              std::string& head) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto [conn, err] = Dial(port);
    if (!err) {
      // An error converts to true, so a failed write leaves `head` empty while the connection is
      // still returned.
      head = conn->Write(request) ? std::string() : conn->ReadHead();
      return std::move(conn);
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return nullptr;
}

errors::Result<std::unique_ptr<RawConn>> RawConn::Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, errors::New(std::string("socket: ") + strerror(errno))};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The text is taken before close, which may change errno.
    std::string text = std::string("connect: ") + strerror(errno);
    ::close(fd);
    return {nullptr, errors::New(text)};
  }
  // Without TCP_NODELAY the kernel may hold back a small write until earlier data is acknowledged,
  // which would blur tests that send frames in pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {std::unique_ptr<RawConn>(new RawConn(fd)), errors::Error{}};
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error RawConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::New(std::string("send: ") + strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool RawConn::Fill(Clock::time_point deadline) {
  if (peerClosed_) return false;
  auto now = Clock::now();
  if (now >= deadline) return false;
  pollfd p{fd_, POLLIN, 0};
  // The cast rounds down, so one is added: with 0.4 ms left poll waits 1 ms instead of returning
  // at once and cutting the wait short.
  int wait = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1);
  if (::poll(&p, 1, wait) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  if (n <= 0) {
    // Both an orderly end (0) and a receive error (-1) count as closed. A timeout leaves the flag
    // alone, which is how ReadToClose tells the two apart.
    peerClosed_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string RawConn::ReadHead(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (std::optional<std::string> head = TakeHead(pending_)) return *head;
    if (!Fill(deadline)) {
      // Without a full head, the caller gets what did arrive and the buffer is emptied, so a later
      // read does not see those bytes again.
      std::string partial = std::move(pending_);
      pending_.clear();
      return partial;
    }
  }
}

std::string RawConn::Upgrade(const std::string& path, const Headers& headers,
                             milliseconds timeout) {
  if (Write(UpgradeRequest(path, headers))) return {};
  return ReadHead(timeout);
}

std::string RawConn::ReadBytes(size_t n, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pending_.size() < n && Fill(deadline)) {
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

std::optional<Frame> RawConn::ReadFrame(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (std::optional<WireFrame> wire = TakeFrame(pending_)) {
      Frame frame;
      frame.Opcode = wire->Opcode;
      frame.Fin = wire->Fin;
      frame.Payload = std::move(wire->Payload);
      return frame;
    }
    // An incomplete frame stays in pending_, so a later call can pick it up where this one
    // stopped.
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> RawConn::ReadToClose(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!peerClosed_) {
    // Fill also returns false on the close itself, so only a false with the peer still open is a
    // timeout. The bytes received so far then stay buffered.
    if (!Fill(deadline) && !peerClosed_) return std::nullopt;
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

size_t RawConn::Unread() const {
  int queued = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
  return pending_.size() + static_cast<size_t>(queued);
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawConn::Reset() {
  // Lingering with a zero timeout makes close drop unsent data and send a reset instead of the
  // normal ending.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(fd_);
  // Keeps the destructor from closing this number again, which by then may belong to another
  // descriptor.
  fd_ = -1;
}

}  // namespace testsupport
