/*
 * Tests an upgrade request one condition at a time and returns the first that fails, with a
 * status, a text and a kind for the metrics; no failure means the request may be upgraded. Header
 * tests go through a small token-list reader, and the caller's hooks run only once those have
 * passed. The refusal sent to the peer is built separately, from a reason alone.
 */
#include "websocket/handshake.h"

#include "ascii/ascii.h"
#include "json/json.h"

namespace websocket {
namespace {

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Each round takes one element and the comma after it. For "keep-alive, Upgrade" and "upgrade",
// the first round reads "keep-alive" and the second matches.
bool ValueHasToken(std::string_view value, std::string_view token) {
  for (;;) {
    value = SkipSpace(value);
    size_t n = 0;
    while (n < value.size() && ascii::IsTokenChar(value[n])) ++n;
    // Also ends at an empty element: ",upgrade" does not match.
    if (n == 0) return false;
    std::string_view element = value.substr(0, n);
    value = SkipSpace(value.substr(n));
    // Tested before the comparison, so "upgrade foo" does not count as "upgrade".
    if (!value.empty() && value[0] != ',') return false;
    if (json::EqualFoldASCII(element, token)) return true;
    if (value.empty()) return false;
    value.remove_prefix(1);
  }
}

// True when any value of header `name` (any letter case) lists `token` (any letter case), each
// value read as a comma-separated token list up to its first element that is not a token.
bool HeaderHasToken(const http::Request& request, std::string_view name, std::string_view token) {
  // A header may be repeated; each of its lines is searched, and the range is empty when there is
  // none.
  auto [begin, end] = request.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    if (ValueHasToken(it->value(), token)) return true;
  }
  return false;
}

}  // namespace

std::optional<HandshakeFailure> CheckHandshake(const http::Request& request,
                                               const OnCheckOriginHook& checkOrigin,
                                               const OnCheckHostHook& checkHost) {
  if (request.method_string() != "GET") {
    return HandshakeFailure{405, "websocket: not a websocket handshake: request method is not GET",
                            metrics::HandshakeRefusal::kMethod};
  }
  if (!HeaderHasToken(request, "Connection", "upgrade")) {
    return HandshakeFailure{
        400,
        "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header",
        metrics::HandshakeRefusal::kConnection};
  }
  if (!HeaderHasToken(request, "Upgrade", "websocket")) {
    return HandshakeFailure{
        400,
        "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header",
        metrics::HandshakeRefusal::kUpgrade};
  }
  if (!HeaderHasToken(request, "Sec-Websocket-Version", "13")) {
    return HandshakeFailure{
        400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
        metrics::HandshakeRefusal::kVersion};
  }
  if (checkHost && !checkHost(request)) {
    return HandshakeFailure{403, "websocket: 'Host' header value not allowed",
                            metrics::HandshakeRefusal::kHost};
  }
  // Unlike the host hook, this one is not tested first, so it must hold a function: calling an
  // empty std::function throws.
  if (!checkOrigin(request)) {
    return HandshakeFailure{403, "websocket: 'Origin' header value not allowed",
                            metrics::HandshakeRefusal::kOrigin};
  }
  auto key = request.find("Sec-Websocket-Key");
  if (key == request.end() || key->value().empty()) {
    return HandshakeFailure{
        400, "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank",
        metrics::HandshakeRefusal::kKey};
  }
  return std::nullopt;
}

void WriteHandshakeError(http::Response& response, unsigned version, std::string_view reason) {
  // Starts afresh, so headers set on the response earlier do not go out with the error.
  response = http::Response{};
  response.version(version);
  response.result(boost::beast::http::status::service_unavailable);
  response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "Websocket Error: ";
  response.body() += reason;
  response.body() += '\n';
  // Derives Content-Length from the body, so it has to follow the last change to it.
  response.prepare_payload();
}

}  // namespace websocket
