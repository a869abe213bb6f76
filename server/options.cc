#include "server/options.h"

#include <sys/random.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "websocket/url.h"

namespace server {
namespace {

// A version 4 UUID from the system's cryptographic random source, in its 36-character
// lower-case form; empty when the random source fails. Keeps no state.
std::string NewUUID() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    filled += static_cast<size_t>(n);
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0f];
  }
  return id;
}

}  // namespace

IDGeneratorHook DefaultIDGenerator = [](const http::Request&) { return NewUUID(); };

void Options::FillDefaults() {
  if (WriteTimeout < 0) WriteTimeout = 0;
  if (ReadTimeout < 0) ReadTimeout = 0;
  if (PongTimeout < 0) PongTimeout = 60 * kSecond;
  if (PingPeriod <= 0) PingPeriod = 54 * kSecond;
  if (MaxMessageSize <= 0) MaxMessageSize = 1024;
  if (ReadBufferSize <= 0) ReadBufferSize = 4096;
  if (WriteBufferSize <= 0) WriteBufferSize = 4096;
  if (!OnError) OnError = [](http::Response&, const http::Request&, int, const errors::Error&) {};
  if (!OnCheckOrigin) OnCheckOrigin = CheckSameOrigin;
  if (!IDGenerator) IDGenerator = DefaultIDGenerator;
  if (MaxInFlight < 1) MaxInFlight = 1;
}

Options NewOptions(const config::WebsocketConfig& section) {
  std::optional<AllowedOrigins> origins;
  if (section.AllowedOrigins && !section.AllowedOrigins->empty()) {
    // Malformed entries are left out, so a list without a good one refuses every Origin.
    origins = AllowedOrigins::Parse(*section.AllowedOrigins).first;
  }
  return NewOptions(section, std::move(origins));
}

Options NewOptions(const config::WebsocketConfig& section, std::optional<AllowedOrigins> origins) {
  Options options;
  options.WriteTimeout = int64_t{section.WriteTimeout} * kSecond;
  options.ReadTimeout = int64_t{section.ReadTimeout} * kSecond;
  options.PongTimeout = int64_t{section.PongTimeout} * kSecond;
  options.PingTimeout = int64_t{section.PingTimeout} * kSecond;
  options.MaxMessageSize = section.MaxMessageSize;
  options.ReadBufferSize = section.ReadBufferSize;
  options.WriteBufferSize = section.WriteBufferSize;
  options.BinaryMessage = section.UseBinaryMessage;
  options.MaxInFlight = section.MaxInFlight;
  if (origins) {
    options.OnCheckOrigin = [origins = std::move(*origins)](const http::Request& request) {
      return origins.Check(request);
    };
  }
  options.FillDefaults();
  options.PingPeriod = options.PingTimeout * 9 / 10;
  if (options.PingPeriod <= 0) options.PingPeriod = 54 * kSecond;
  return options;
}

// Beast's find() may return any of several fields of one name; equal_range keeps them in the
// order they were sent, and the first one is the one that counts.
std::optional<std::string_view> FirstValue(const http::Request& request,
                                           boost::beast::http::field name) {
  auto [first, last] = request.equal_range(name);
  if (first == last) return std::nullopt;
  return first->value();
}

bool CheckSameOrigin(const http::Request& request) {
  std::optional<std::string_view> origin = FirstValue(request, boost::beast::http::field::origin);
  if (!origin) return true;
  auto [host, err] = websocket::URLHost(*origin);
  if (err) return false;
  return host == FirstValue(request, boost::beast::http::field::host).value_or(std::string_view{});
}

}  // namespace server
