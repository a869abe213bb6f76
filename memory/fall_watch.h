// When the memory of clients that have gone is worth handing back to the system, told from the
// number of clients seen at each of a series of looks. Not thread-safe: one watcher owns it.
#pragma once

#include <cstddef>

namespace memory {

class FallWatch {
 public:
  // The smallest fall from the high point that is worth a return, whatever the high point.
  static constexpr size_t kLeastFall = 256;
  // A count that dropped by this much since the look before is still falling.
  static constexpr size_t kStillFalling = kLeastFall / 4;

  // Whether to return memory now, `clients` being the count at this look: once the count has
  // fallen from its high point by a quarter of it and by kLeastFall at least, and has stopped
  // falling since the look before, so that a wave of closes is answered once, at its end.
  // After a return the count of that moment is the new high point.
  bool Look(size_t clients);

  // The highest count since the last return.
  size_t High() const { return high_; }

 private:
  size_t high_ = 0;
  size_t last_ = 0;
};

}  // namespace memory
