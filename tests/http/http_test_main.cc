/*
 * Gives the accept-backoff child first say: a status of zero or more ends the process before
 * GoogleTest starts.
 */
#include <gtest/gtest.h>

#include "tests/http/accept_backoff_child.h"

int main(int argc, char** argv) {
  if (int status = httptest::RunAcceptBackoffChild(); status >= 0) return status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
