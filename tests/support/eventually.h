// Waiting for a condition that something else makes true, where nothing tells of the moment.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Whether `holds()` becomes true within `limit`; asks every few milliseconds.
template <class Condition>
bool Eventually(Condition holds, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
