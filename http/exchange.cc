/*
 * Looks up the peer address once and caches it; TakeOver does so before moving the stream out from
 * under it.
 */
#include "http/exchange.h"

namespace http {

netio::asio::ip::tcp::endpoint Exchange::RemoteEndpoint() const {
  if (!remote_) {
    boost::system::error_code ec;
    remote_ = stream_.stream.socket().remote_endpoint(ec);
  }
  return *remote_;
}

Stream Exchange::TakeOver() {
  RemoteEndpoint();
  takenOver_ = true;
  return Stream{std::move(stream_.stream), std::move(stream_.buffer)};
}

}  // namespace http
