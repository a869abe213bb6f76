// Running a step of a test on an executor that a thread of the test's own runs.
#pragma once

#include <future>

#include "netio/asio.h"

namespace testsupport {

// Runs `fn` on `io` and waits until it has run.
template <class Fn>
void RunOn(netio::asio::io_context& io, Fn fn) {
  std::promise<void> ran;
  netio::asio::post(io, [&] {
    fn();
    ran.set_value();
  });
  ran.get_future().wait();
}

}  // namespace testsupport
