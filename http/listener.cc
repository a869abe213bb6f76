// Listening on "HOST:PORT" and the accept loop that hands connections to the I/O pool.
#include <netdb.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "ascii/ascii.h"
#include "http/connection.h"
#include "http/endpoint.h"
#include "http/listener.h"
#include "logging/log.h"
#include "netio/backstop.h"
#include "netio/host_port.h"

namespace http {
namespace {

namespace asio = netio::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 5ms;
constexpr auto kLastBackoff = 1000ms;
// Longer than the longest pause, so that one shortage retried at that pause stays one.
constexpr auto kShortageGap = 2 * kLastBackoff;

// System messages in the lower-case form the rest of our texts use ("address already in use").
std::string Message(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = ascii::Lower(text[0]);
  return text;
}

std::string Duration(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

struct HostPort {
  std::string host;
  std::string port;
};

errors::Error AddressError(std::string_view address, std::string_view why) {
  return errors::New("listen tcp: address " + std::string(address) + ": " + std::string(why));
}

// Splits "host:port" or "[host]:port"; an IPv6 host must be in brackets.
errors::Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  // Without any colon the port is missing, whatever else is wrong.
  if (address.find(':') == std::string_view::npos) return {{}, AddressError(address, kMissingPort)};
  auto [parts, fault] = netio::SplitHostPort(address);
  switch (fault) {
    case netio::HostPortFault::kNone:
      break;
    case netio::HostPortFault::kMissingBracket:
      return {{}, AddressError(address, "missing ']' in address")};
    case netio::HostPortFault::kAfterBracket:
      return {{}, AddressError(address, kMissingPort)};
    case netio::HostPortFault::kTooManyColons:
      return {{}, AddressError(address, "too many colons in address")};
  }
  if (!parts.hasPort) return {{}, AddressError(address, kMissingPort)};
  const auto holds = [](const netio::HostPort& split, char c) {
    return split.host.find(c) != std::string_view::npos ||
           split.port.find(c) != std::string_view::npos;
  };
  if (holds(parts, '[')) return {{}, AddressError(address, "unexpected '[' in address")};
  if (holds(parts, ']')) return {{}, AddressError(address, "unexpected ']' in address")};
  return {HostPort{std::string(parts.host), std::string(parts.port)}, {}};
}

// A decimal port or a service name known to the system.
errors::Result<uint16_t> ParsePort(const std::string& port) {
  if (port.empty()) return {0, {}};
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return {0, AddressError(port, "invalid port")};
    return {static_cast<uint16_t>(value), {}};
  }
  struct servent entry;
  struct servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof(scratch), &found) == 0 &&
      found != nullptr) {
    return {ntohs(static_cast<uint16_t>(found->s_port)), {}};
  }
  return {0, errors::New("listen tcp: lookup tcp/" + port + ": unknown port")};
}

// The addresses to try, in order; empty host means every address of the machine.
errors::Result<std::vector<asio::ip::address>> Resolve(const std::string& host) {
  std::vector<asio::ip::address> addresses;
  if (host.empty()) return {addresses, {}};
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addresses.push_back(literal);
    return {addresses, {}};
  }
  asio::io_context context;
  tcp::resolver resolver(context);
  auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
  if (ec) {
    std::string why = ec == asio::error::host_not_found ? "no such host" : Message(ec);
    return {addresses, errors::New("listen tcp: lookup " + host + ": " + why)};
  }
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  return {addresses, {}};
}

// IPv6 (which takes IPv4 peers too) where the machine has it, else IPv4.
tcp WildcardFamily() {
  asio::io_context context;
  tcp::socket probe(context);
  error_code ec;
  probe.open(tcp::v6(), ec);
  return ec ? tcp::v4() : tcp::v6();
}

class tcpListener final : public Listener {
 public:
  explicit tcpListener(const Limits& limits) : limits_(limits) {}

  // Opens, binds and listens on `endpoint`; `wildcard` accepts IPv4 peers on an IPv6 socket.
  errors::Error Bind(const tcp::endpoint& endpoint, bool wildcard) {
    std::string where = "listen tcp " + DescribeEndpoint(endpoint, wildcard) + ": ";
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return errors::New(where + "socket: " + Message(ec));
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (wildcard && endpoint.address().is_v6()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor_.bind(endpoint, ec);
    if (ec) return fail(where + "bind: " + Message(ec));
    acceptor_.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return fail(where + "listen: " + Message(ec));
    tcp::endpoint local = acceptor_.local_endpoint(ec);
    port_ = local.port();
    address_ = DescribeEndpoint(local);
    return {};
  }

  uint16_t Port() const override { return port_; }

  errors::Error Serve(ServeMux& mux, netio::IoPool& pool) override {
    if (closed_.load()) return closedError();
    errors::Error result;
    asio::co_spawn(context_, acceptLoop(mux, pool),
                   [&result](std::exception_ptr failure, errors::Error error) {
                     if (!failure) {
                       result = error;
                     } else {
                       result =
                           errors::New("http: accept loop failed: " + netio::FailureText(failure));
                     }
                   });
    context_.restart();
    context_.run();
    return result;
  }

  void Close() override {
    closed_.store(true);
    asio::post(context_, [this] {
      error_code ec;
      acceptor_.close(ec);
      backoff_.cancel();
    });
  }

 private:
  errors::Error fail(std::string text) {
    error_code ignored;
    acceptor_.close(ignored);
    return errors::New(std::move(text));
  }

  static errors::Error closedError() { return errors::New("http: Server closed"); }

  // Passing causes: the next accept may well succeed, so they are retried after a pause.
  static bool temporary(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case ECONNABORTED:
      case EAGAIN:
      case EINTR:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case EPERM:
      case ETIMEDOUT:
      case ECONNRESET:
        return true;
      default:
        return false;
    }
  }

  asio::awaitable<errors::Error> acceptLoop(ServeMux& mux, netio::IoPool& pool) {
    std::chrono::milliseconds delay{0};
    for (;;) {
      tcp::socket socket(pool.Next());
      error_code ec;
      co_await acceptor_.async_accept(socket, netio::Redirect(ec));
      if (closed_.load()) co_return closedError();
      if (ec && !temporary(ec)) {
        co_return errors::New("accept tcp " + address_ + ": accept4: " + Message(ec));
      }
      if (ec) {
        delay = delay.count() == 0 ? kFirstBackoff : std::min(delay * 2, kLastBackoff);
        if (startsShortage()) {
          logging::Printf("http: Accept error: accept tcp %s: accept4: %s; retrying in %s",
                          address_.c_str(), Message(ec).c_str(), Duration(delay).c_str());
        }
        backoff_.expires_after(delay);
        co_await backoff_.async_wait(netio::Redirect(ec));
        continue;
      }
      delay = std::chrono::milliseconds(0);
      ConfigureAccepted(socket);
      auto executor = socket.get_executor();
      ConnectionSlot slot;
      if (limits_.MaxConnections > 0 && !admit(slot)) {
        asio::co_spawn(executor, RefuseConnection(std::move(socket)), ConnectionBackstop);
        continue;
      }
      asio::co_spawn(executor, ServeConnection(std::move(socket), mux, std::move(slot), limits_),
                     ConnectionBackstop);
    }
  }

  // True for a failure that begins a shortage, which is logged; the rest of it is retried
  // quietly. A shortage lasts until accepting has gone kShortageGap without a failure, so that
  // descriptors freed one at a time, each taken by one accept, do not start a new one each.
  bool startsShortage() {
    auto now = std::chrono::steady_clock::now();
    bool starts = !lastFailure_ || now - *lastFailure_ >= kShortageGap;
    lastFailure_ = now;
    return starts;
  }

  // Counts the connection in `slot` unless the limit is reached.
  bool admit(ConnectionSlot& slot) {
    if (open_->fetch_add(1, std::memory_order_relaxed) >= limits_.MaxConnections) {
      open_->fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    slot = ConnectionSlot(open_);
    return true;
  }

  const Limits limits_;
  // Connections open now; shared with their slots, which may outlive the listener.
  std::shared_ptr<std::atomic<int64_t>> open_ = std::make_shared<std::atomic<int64_t>>(0);
  asio::io_context context_{1};
  tcp::acceptor acceptor_{context_};
  asio::steady_timer backoff_{context_};
  std::optional<std::chrono::steady_clock::time_point> lastFailure_;
  std::atomic<bool> closed_{false};
  uint16_t port_ = 0;
  std::string address_;
};

}  // namespace

errors::Result<std::unique_ptr<Listener>> Listen(const std::string& address, const Limits& limits) {
  auto [parts, splitError] = SplitHostPort(address);
  if (splitError) return {nullptr, splitError};
  auto [port, portError] = ParsePort(parts.port);
  if (portError) return {nullptr, portError};

  if (parts.host.empty()) {
    auto listener = std::make_unique<tcpListener>(limits);
    errors::Error error = listener->Bind(tcp::endpoint(WildcardFamily(), port), true);
    if (error) return {nullptr, error};
    return {std::move(listener), errors::Error()};
  }

  auto [addresses, resolveError] = Resolve(parts.host);
  if (resolveError) return {nullptr, resolveError};
  errors::Error first;
  for (const auto& ip : addresses) {
    auto listener = std::make_unique<tcpListener>(limits);
    errors::Error error = listener->Bind(tcp::endpoint(ip, port), false);
    if (!error) return {std::move(listener), errors::Error()};
    if (!first) first = error;
  }
  if (!first) first = errors::New("listen tcp: lookup " + parts.host + ": no such host");
  return {nullptr, first};
}

errors::Error ListenAndServe(const std::string& address, ServeMux& mux, netio::IoPool& pool,
                             const Limits& limits) {
  auto [listener, error] = Listen(address, limits);
  if (error) return error;
  return listener->Serve(mux, pool);
}

}  // namespace http
