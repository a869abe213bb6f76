// Waiting for a socket to have something to read, without a system call per wait.
//
// Asio's own wait (socket::async_wait) registers the socket with epoll anew each time
// (epoll_ctl EPOLL_CTL_MOD), so a connection that reads a message and then waits for the next
// pays a system call per message for the wait alone. It need not: the socket stays registered
// for reading, edge-triggered, for as long as it is open, and Asio's reactor remembers whether
// the poller has reported it since an operation last found it empty; when it has not, a read is
// queued without a system call. This wait is queued the same way, and takes the poller's news
// as a read that finds the socket empty does.
//
// What that means for the caller: a completion without error says the socket may have bytes,
// its end or a failure waiting, not that it has (Asio's wait, too, may wake for nothing). A wait
// completes once the poller reports the socket after the wait began, or at once when it did so
// earlier and nothing has taken that news since. A completion takes the news: before it waits
// again, the caller reads until the socket has nothing left (a read would block, or the kernel
// says so), or knows of another way to learn of what is there; otherwise the next wait may sleep
// through it. Fails with operation_aborted when the socket is closed or its operations
// cancelled.
#pragma once

#include <boost/version.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "netio/asio.h"

namespace websocket {

// Built against the reactor of Boost 1.74, whose internals it uses; any other Boost waits as
// Asio does.
#if BOOST_VERSION == 107400 && defined(BOOST_ASIO_HAS_EPOLL)

namespace readable {

namespace asio = netio::asio;
namespace detail = boost::asio::detail;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// What basic_socket and the socket service keep protected: the socket's state inside Asio, and
// the step that hands an operation to the reactor.
struct socketAccess : tcp::socket {
  static constexpr auto kImpl = &socketAccess::impl_;
};
struct serviceAccess : detail::reactive_socket_service<tcp> {
  static constexpr auto kStartOp = &serviceAccess::start_op;
};

// Asio's wait operation (reactive_wait_op), but one that tells the reactor it has taken the news.
template <typename Handler, typename IoExecutor>
class readableOp final : public detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(readableOp);

  readableOp(Handler& handler, const IoExecutor& io)
      : reactor_op(error_code(), &readableOp::perform, &readableOp::complete),
        handler_(std::move(handler)),
        work_(handler_, io) {}

 private:
  // Runs when the poller reports the socket, for each queued operation in turn while each says
  // done, or at once when the reactor holds news that nothing has taken. "Exhausted" makes the
  // reactor queue the next read or wait without looking until the poller reports the socket
  // again; said by an operation with others queued behind it, it would leave those waiting, so
  // only the last one says it.
  static status perform(reactor_op* base) {
    return detail::op_queue_access::next(base) == nullptr ? done_and_exhausted : done;
  }

  // As reactive_wait_op's: the memory goes back before the handler runs, and without `owner`
  // (the context is being destroyed) the handler is destroyed without running.
  static void complete(void* owner, detail::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<readableOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    detail::binder1<Handler, error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  Handler handler_;
  detail::handler_work<Handler, IoExecutor> work_;
};

struct initiateReadable {
  template <typename Handler>
  void operator()(Handler&& handler, tcp::socket* socket) const {
    using op = readableOp<std::decay_t<Handler>, tcp::socket::executor_type>;
    auto& impl = socket->*socketAccess::kImpl;
    detail::non_const_lvalue<Handler> h(handler);
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(h.value);
    typename op::ptr p = {std::addressof(h.value), op::ptr::allocate(h.value), nullptr};
    p.p = new (p.v) op(h.value, impl.get_executor());
    // As a read would be started: the reactor may look at once, or queue it without a call.
    (impl.get_service().*serviceAccess::kStartOp)(impl.get_implementation(),
                                                  detail::reactor::read_op, p.p, continuation,
                                                  /*is_non_blocking=*/true, /*noop=*/false);
    p.v = p.p = nullptr;
  }
};

}  // namespace readable

template <typename Token>
auto AsyncWaitReadable(netio::asio::ip::tcp::socket& socket, Token&& token) {
  return netio::asio::async_initiate<Token, void(boost::system::error_code)>(
      readable::initiateReadable{}, token, &socket);
}

#else

template <typename Token>
auto AsyncWaitReadable(netio::asio::ip::tcp::socket& socket, Token&& token) {
  return socket.async_wait(netio::asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
}

#endif

}  // namespace websocket
