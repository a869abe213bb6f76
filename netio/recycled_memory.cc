#include "netio/recycled_memory.h"

#include <new>

#include "netio/asio.h"

namespace netio {
namespace {

namespace detail = boost::asio::detail;

// Takes the thread's kept block for `Purpose` (or a fresh one when none is kept) the way Asio
// does for an allocation of one byte, and frees it past Asio's cache.
template <typename Purpose>
void releaseKept(detail::thread_info_base* thread) {
  ::operator delete(detail::thread_info_base::allocate(Purpose(), thread, 1));
}

}  // namespace

void ReleaseRecycledMemory() {
  detail::thread_info_base* thread = detail::thread_context::thread_call_stack::top();
  if (thread == nullptr) return;
  releaseKept<detail::thread_info_base::awaitable_frame_tag>(thread);
  releaseKept<detail::thread_info_base::default_tag>(thread);
}

}  // namespace netio
