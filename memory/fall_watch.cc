/*
 * Compares successive client counts to find the end of a large fall.
 */
#include "memory/fall_watch.h"

#include <algorithm>

namespace memory {

bool FallWatch::Look(size_t clients) {
  // Adding to clients, not subtracting from last_, keeps the unsigned arithmetic from wrapping
  // when the count has risen.
  const bool falling = last_ >= clients + kStillFalling;
  last_ = clients;
  high_ = std::max(high_, clients);
  const size_t fall = high_ - clients;
  // Looks at 1000, 740 and 740 give false, false, true: the second is still falling, and by the
  // third the fall of 260 exceeds both 256 and 250.
  if (falling || fall < kLeastFall || fall < high_ / 4) return false;
  high_ = clients;
  return true;
}

}  // namespace memory
