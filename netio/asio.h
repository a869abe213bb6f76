// The one way this project includes Asio: Boost 1.74's awaitable.hpp uses std::exchange without
// including <utility>, so <utility> must come first.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace netio {

namespace asio = boost::asio;

// Completion token for coroutines that gives failures as values instead of exceptions:
//   boost::system::error_code ec;
//   size_t n = co_await op(netio::Redirect(ec));
inline auto Redirect(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

}  // namespace netio
